#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Update::Core {

// One file of a verified release.
struct ReleaseFile {
  // Component name, '/', component version, '/', the file's path inside the version.
  std::string Path;
  std::string Component;
  std::int64_t Size = 0;
  // 64 lower-case hex digits.
  std::string Sha256;
  // Relative to the update base address: "files/sha256/" + two digits + "/" + hash.
  std::string Url;

  bool operator==(const ReleaseFile&) const = default;
};

}  // namespace Vorn::Update::Core
