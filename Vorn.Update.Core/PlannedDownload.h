#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Update::Core {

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

}  // namespace Vorn::Update::Core
