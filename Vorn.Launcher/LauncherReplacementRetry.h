#pragma once

#include <optional>
#include <string>

namespace Vorn::Launcher {

// A replacement that could not be started or failed, to be started again by a later plain
// launch: the content of the retry marker.
struct LauncherReplacementRetry {
  std::optional<std::string> TransactionId;
  // The short type name of the failure that left the replacement pending.
  std::optional<std::string> Cause;

  bool operator==(const LauncherReplacementRetry&) const = default;
};

}  // namespace Vorn::Launcher
