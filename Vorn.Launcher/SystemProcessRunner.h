#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/ITrackedProcess.h"
#include "Vorn.Launcher/ProcessLaunch.h"
#include "Vorn.Platform/Process.h"

namespace Vorn::Launcher {

// Starts and follows operating-system processes.
class SystemProcessRunner final : public IProcessRunner {
 public:
  // A process found by id. The platform object holds the process itself from the moment
  // it is created, so its exit stays observable after its id is reused.
  class SystemTrackedProcess : public virtual ITrackedProcess {
   public:
    explicit SystemTrackedProcess(Vorn::Platform::Process process);
    // Also true once disposed: nothing of the process is held any more.
    bool HasExited() override;
    void WaitForExitAsync(const Vorn::Platform::CancellationToken& cancellation) override;
    void Dispose() override;

   protected:
    std::optional<Vorn::Platform::Process> process_;
  };

  // A process that the launcher started itself; it may also be ended, with all it started.
  class SystemLauncherProcess final : public SystemTrackedProcess, public ILauncherProcess {
   public:
    using SystemTrackedProcess::SystemTrackedProcess;
    void TerminateAsync(const Vorn::Platform::CancellationToken& cancellation) override;
  };

  // Stands for a process that is no longer there.
  class ExitedTrackedProcess final : public ITrackedProcess {
   public:
    static const std::shared_ptr<ExitedTrackedProcess>& Instance();
    bool HasExited() override { return true; }
    void WaitForExitAsync(const Vorn::Platform::CancellationToken&) override {}
    void Dispose() override {}
  };

  // Starts the executable directly, in its own directory, with the launch's variables set
  // over a copy of our environment; the standard streams are inherited.
  std::unique_ptr<ILauncherProcess> Start(const ProcessLaunch& launch) override;
  std::shared_ptr<ITrackedProcess> Track(std::int32_t processId) override;
};

}  // namespace Vorn::Launcher
