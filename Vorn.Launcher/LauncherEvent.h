/*
 * A plain record of one launcher event: an event name plus optional details, where the defaulted
 * equality compares every member in declared order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Vorn::Launcher {

// One line on standard output.
struct LauncherEvent {
  std::string Event{};
  std::optional<std::string> Version{};
  std::optional<std::string> Component{};
  std::optional<std::string> Path{};
  std::optional<std::int64_t> BytesCompleted{};
  std::optional<std::int64_t> BytesTotal{};
  std::optional<std::string> Code{};
  std::optional<std::string> Message{};

  bool operator==(const LauncherEvent&) const = default;
};

}  // namespace Vorn::Launcher
