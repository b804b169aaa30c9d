#pragma once

// The files of a component as the engine meets them: listed by a verified release, to be
// fetched by an update, and found installed.

#include <cstdint>
#include <string>

#include "Vorn.Platform/Clock.h"

namespace Vorn::Update::Core {

// One file of a verified release.
struct ReleaseFile {
  // Component name, '/', component version, '/', the file's path inside the version.
  std::string Path;
  std::string Component;
  std::int64_t Size = 0;
  // 64 lower-case hex digits, as the manifest spells it. Text, not a Sha256Text: the
  // manifest's form also lets one final line feed through, and the transaction's plan check
  // is what refuses it.
  std::string Sha256;
  // Relative to the update base address: "files/sha256/" + two digits + "/" + hash.
  std::string Url;

  bool operator==(const ReleaseFile&) const = default;
};

// One distinct content that an update has to fetch.
struct PlannedDownload {
  // The release path of the first file, in planning order, that has this content: the
  // name under which the download reports progress and failures.
  std::string Path;
  std::int64_t Size = 0;
  // 64 lower-case hex digits, from the release.
  std::string Sha256;
  // As the release gives it, relative to the update base address.
  std::string Url;

  bool operator==(const PlannedDownload&) const = default;
};

// One installed file, as the scanner found it or as the launcher recorded it.
struct InstalledFile {
  // The component root, '/', and the file's path inside the version directory, spelled as
  // the file system returned it: the same form as a release file's Path.
  std::string Path;
  // The component name, as the component map spells it.
  std::string Component;
  // The length when the file was opened for hashing.
  std::int64_t Size = 0;
  // 64 lower-case hex digits from a scan; for a state read back from the launcher's records,
  // the recorded text as it stands.
  std::string Sha256;
  Platform::UtcTime LastWriteTimeUtc{};

  bool operator==(const InstalledFile&) const = default;
};

}  // namespace Vorn::Update::Core
