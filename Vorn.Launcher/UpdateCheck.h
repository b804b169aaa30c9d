#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Vorn::Launcher {

enum class UpdateCheckState {
  Available = 0,
  UpToDate = 1,
  Rejected = 2,
};

// What the update session's prepare step found.
struct UpdateCheck {
  UpdateCheckState State = UpdateCheckState::UpToDate;
  std::string ProductVersion;
  std::int64_t DownloadBytes = 0;
  std::optional<std::string> TransactionId;

  bool operator==(const UpdateCheck&) const = default;
};

}  // namespace Vorn::Launcher
