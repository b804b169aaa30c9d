#pragma once

#include <string_view>

namespace Vorn::Launcher {

class ILauncherLog {
 public:
  virtual ~ILauncherLog() = default;
  // Appends one line.
  virtual void Write(std::string_view eventName, std::string_view detail) = 0;
};

}  // namespace Vorn::Launcher
