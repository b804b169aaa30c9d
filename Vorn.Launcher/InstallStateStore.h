#pragma once

// "install-state.json" in the install root's "update" directory: the installed state that
// the launcher recorded after its last up-to-date check or committed update. Its product
// version is what a new release is compared against; a scan replaces the rest.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"
#include "Vorn.Update.Core/Planning/InstallState.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Launcher {

// The stored form of one installed file is the installed file itself, field for field: the
// document's entries are taken as they stand, so nothing is judged between the two.
using InstalledFileDocument = Update::Core::InstalledFile;

// The stored form of an installed state; absent members are what the document left out.
struct InstallStateDocument {
  std::optional<std::string> ProductVersion;
  // Component name to version, in document order.
  std::optional<std::vector<std::pair<std::string, std::string>>> Components;
  // An absent element is a JSON null in the list.
  std::optional<std::vector<std::optional<InstalledFileDocument>>> Files;

  bool operator==(const InstallStateDocument&) const = default;
};

class InstallStateStore {
 public:
  // Keeps the file system and the log (none: failures of the clean-up before a write go
  // unrecorded); the path is the full install root / "update" / "install-state.json".
  // Touches no file.
  InstallStateStore(std::string_view installRoot, std::shared_ptr<ILauncherFileSystem> fileSystem,
                    std::shared_ptr<ILauncherLog> log = nullptr);

  const std::string& Path() const noexcept { return path_; }

  // The recorded state; without a document, one derived from `productVersion` and the
  // versions of `current`, with no files (nothing is written). A document that is not JSON
  // or has a member of the wrong type fails with the reader's JsonException; a null
  // document is InvalidDataException "The install state is empty."; a blank product
  // version, missing or null "components" or "files", or a null file entry "The install
  // state is invalid."; two component names equal without regard to case the map's
  // duplicate-key ArgumentException. File entries are taken as they stand.
  Update::Core::InstallState Read(std::string_view productVersion,
                                  const Update::Core::ComponentMap& current) const;

  // Replaces the document with `state`, atomically, after removing the temporaries that
  // earlier writes of it cut short left behind (LauncherTemporaries).
  void Write(const Update::Core::InstallState& state) const;

  // Component name to the version part of its root, in the map's order; a later name equal
  // without regard to case replaces the earlier one's version.
  static Update::Core::IgnoreCaseMap<std::string> CurrentVersions(
      const Update::Core::ComponentMap& map);

  // The document's exact bytes: compact, members in declared order, times with up to seven
  // fraction digits and the trailing zeros (and a zero fraction's point) left out.
  static std::vector<std::uint8_t> Serialize(const Update::Core::InstallState& state);
  // Binds the bytes; absent for a document that is the JSON literal null.
  static std::optional<InstallStateDocument> Parse(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<ILauncherFileSystem> fileSystem_;
  std::shared_ptr<ILauncherLog> log_;
  std::string path_;
};

}  // namespace Vorn::Launcher
