#pragma once

// The only reader and writer of the pointer documents "current.json" (the active component
// roots) and "previous.json" (the set that was active before the last activation) in the
// install root. Switching the active set is one atomic replacement of "current.json"; the
// version directories themselves are never touched here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Update::Core {

class ComponentPointerStore {
 public:
  // The install root as PathConfinement::FullInstallRoot takes it. Touches no file.
  explicit ComponentPointerStore(std::string_view installRoot);

  const std::string& InstallRoot() const noexcept { return installRoot_; }
  const std::string& CurrentPath() const noexcept { return currentPath_; }
  const std::string& PreviousPath() const noexcept { return previousPath_; }

  // Reads and validates the pointer document at `path`. A failing read propagates as it is
  // (a missing "current.json" is a FileNotFoundException); malformed JSON or a member of the
  // wrong type is "The component pointer is invalid.", a null document or a missing or null
  // member "The component pointer is incomplete."; then Validate. The keys of the result
  // compare exactly, and a repeated name keeps its first place with its last value.
  ComponentMap Read(std::string_view path) const;

  // Makes `map` current and the former current set previous: validates, creates the install
  // root when missing, rewrites the read and validated "current.json" (when there is one) to
  // "previous.json", then writes `map` to "current.json". Nothing is written when the map or
  // the current document fails.
  void Activate(const ComponentMap& map) const;

  // Writes the validated "previous.json" to "current.json"; "previous.json" stays.
  void Rollback() const;

  // Content comparison, regardless of entry order: install roots made full paths and equal
  // exactly, as many entries, and for every entry of `left` an entry of `right` under that
  // name (by `right`'s own key comparison) with an exactly equal root.
  static bool MapsEqual(const ComponentMap& left, const ComponentMap& right);

  // The map's install root, made a full path, must equal InstallRoot exactly ("The
  // component pointer belongs to another install root."); every name and root must pass the
  // manifest path rules, each root must be its name, '/' and one version segment ("The
  // component pointer has invalid ownership."), and must resolve under the install root
  // without crossing a link.
  void Validate(const ComponentMap& map) const;

  // The pointer document's exact bytes: indented with CR LF, null members written, no line
  // end after the closing brace, "components" in the map's order.
  static std::vector<std::uint8_t> Serialize(const ComponentMap& map);

  // Atomic replacement of `path` through a sibling ".<name>.<hex>.tmp" file; a path without
  // a directory part is "The pointer path is invalid.".
  static void AtomicWrite(std::string_view path, const std::vector<std::uint8_t>& bytes);

  // Whether `name` is what AtomicWrite names its temporary file for "current.json" or
  // "previous.json".
  static bool IsTemporaryFileName(std::string_view name);

 private:
  std::string installRoot_;
  std::string currentPath_;
  std::string previousPath_;
};

}  // namespace Vorn::Update::Core
