#pragma once

#include <chrono>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Clock.h"

namespace Vorn::Launcher {

class ILauncherClock {
 public:
  virtual ~ILauncherClock() = default;
  virtual Vorn::Platform::UtcTime UtcNow() const = 0;
  // Returns after the duration; ends early with a cancellation when the token is signalled.
  virtual void Delay(std::chrono::steady_clock::duration duration,
                     const Vorn::Platform::CancellationToken& cancellation) = 0;
};

}  // namespace Vorn::Launcher
