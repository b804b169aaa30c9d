/*
 * Receives launcher events, such as an update's error, through one Report call.
 */
#pragma once

#include "Vorn.Launcher/LauncherEvent.h"

namespace Vorn::Launcher {

class IUpdateReporter {
 public:
  virtual ~IUpdateReporter() = default;
  virtual void Report(const LauncherEvent& value) = 0;
};

}  // namespace Vorn::Launcher
