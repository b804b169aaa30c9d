#pragma once

#include <cstdint>
#include <string>

#include "Vorn.Platform/Clock.h"

namespace Vorn::Update::Core {

// One installed file, as the scanner found it or as the launcher recorded it.
struct InstalledFile {
  // The component root, '/', and the file's path inside the version directory, spelled as
  // the file system returned it: the same form as a release file's Path.
  std::string Path;
  // The component name, as the component map spells it.
  std::string Component;
  // The length when the file was opened for hashing.
  std::int64_t Size = 0;
  // 64 lower-case hex digits.
  std::string Sha256;
  Platform::UtcTime LastWriteTimeUtc{};

  bool operator==(const InstalledFile&) const = default;
};

}  // namespace Vorn::Update::Core
