#pragma once

#include "Vorn.Launcher/ITrackedProcess.h"
#include "Vorn.Platform/Cancellation.h"

namespace Vorn::Launcher {

// A process that the launcher started itself, which it may also end.
class ILauncherProcess : public virtual ITrackedProcess {
 public:
  // Kills the process and all its descendants unless it has exited, then returns once the
  // process itself has exited; ends early with a cancellation. It sets no time limit of
  // its own: the caller's token bounds the wait.
  virtual void TerminateAsync(const Vorn::Platform::CancellationToken& cancellation) = 0;
};

}  // namespace Vorn::Launcher
