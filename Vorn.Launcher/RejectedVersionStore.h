#pragma once

// "rejected-versions.json" in the install root's "update" directory: every product version
// whose activation failed on this installation, with the cause. Entries are only ever
// added: a version once rejected stays rejected.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"

namespace Vorn::Launcher {

// Product version to cause, in the order first rejected; versions compare exactly. A cause
// that the document gave as null stays absent and is written back as null.
class RejectedVersionMap {
 public:
  using Entry = std::pair<std::string, std::optional<std::string>>;

  // A new version goes to the end; a present one keeps its place and takes the cause.
  void Set(std::string version, std::optional<std::string> cause);
  bool Contains(std::string_view version) const;
  const std::vector<Entry>& Entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

  bool operator==(const RejectedVersionMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The stored document; "versions" absent when it is missing or null.
struct RejectedVersionsDocument {
  std::optional<RejectedVersionMap> Versions;

  bool operator==(const RejectedVersionsDocument&) const = default;
};

class RejectedVersionStore {
 public:
  // The path is the full install root / "update" / "rejected-versions.json". Touches no file.
  RejectedVersionStore(std::string_view installRoot,
                       std::shared_ptr<ILauncherFileSystem> fileSystem);

  const std::string& Path() const noexcept { return path_; }

  // The rejected versions; empty without a document (nothing is created). A document that
  // is not JSON or has a member of the wrong type fails with the reader's JsonException; a
  // null document is InvalidDataException "The rejected-version state is empty."; a
  // missing or null "versions" an ArgumentNullException.
  RejectedVersionMap Read() const;

  // Read, set the version's cause, write the whole document atomically. An unreadable
  // document fails before anything is written, so no rejection lands on a damaged file.
  void Add(std::string_view version, std::string_view cause) const;

  static std::vector<std::uint8_t> Serialize(const RejectedVersionMap& versions);

 private:
  std::shared_ptr<ILauncherFileSystem> fileSystem_;
  std::string path_;
};

}  // namespace Vorn::Launcher
