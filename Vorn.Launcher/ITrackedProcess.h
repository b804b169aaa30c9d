#pragma once

#include "Vorn.Platform/Cancellation.h"

namespace Vorn::Launcher {

// A process followed by the launcher, whether it started it or not.
class ITrackedProcess {
 public:
  virtual ~ITrackedProcess() = default;
  virtual bool HasExited() = 0;
  // Returns once the process has exited; ends early with a cancellation.
  virtual void WaitForExitAsync(const Vorn::Platform::CancellationToken& cancellation) = 0;
  // Releases the process; afterwards it counts as exited.
  virtual void Dispose() = 0;
};

}  // namespace Vorn::Launcher
