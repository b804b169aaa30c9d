#include "Vorn.Launcher/SystemProcessRunner.h"

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;

SystemProcessRunner::SystemTrackedProcess::SystemTrackedProcess(Vorn::Platform::Process process)
    : process_(std::move(process)) {}

bool SystemProcessRunner::SystemTrackedProcess::HasExited() {
  return !process_ || process_->HasExited();
}

void SystemProcessRunner::SystemTrackedProcess::WaitForExitAsync(
    const CancellationToken& cancellation) {
  // The early return also covers a disposed process, so the empty optional is never dereferenced.
  if (HasExited()) return;
  process_->WaitForExit(cancellation);
}

void SystemProcessRunner::SystemTrackedProcess::Dispose() { process_.reset(); }

void SystemProcessRunner::SystemLauncherProcess::TerminateAsync(
    const CancellationToken& cancellation) {
  if (HasExited()) return;
  // The tree is killed first and the exit then awaited, so a normal return means the process has
  // gone.
  process_->KillTree();
  process_->WaitForExit(cancellation);
}

const std::shared_ptr<SystemProcessRunner::ExitedTrackedProcess>&
SystemProcessRunner::ExitedTrackedProcess::Instance() {
  // A function-local static, created once on first use with thread-safe initialisation, and shared
  // by every caller.
  static const auto instance = std::make_shared<ExitedTrackedProcess>();
  return instance;
}

std::unique_ptr<ILauncherProcess> SystemProcessRunner::Start(const ProcessLaunch& launch) {
  Vorn::Platform::ProcessStartInfo startInfo;
  startInfo.FileName = launch.FileName;
  startInfo.Arguments = launch.Arguments;
  startInfo.EnvironmentOverrides = launch.Environment;
  // Without a directory part the child stays in ours.
  startInfo.WorkingDirectory = Vorn::Platform::FileSystem::GetDirectoryName(launch.FileName);
  return std::make_unique<SystemLauncherProcess>(Vorn::Platform::Process::Start(startInfo));
}

std::shared_ptr<ITrackedProcess> SystemProcessRunner::Track(std::int32_t processId) {
  auto process = Vorn::Platform::Process::Open(processId);
  // An id that cannot be opened is treated as already exited, so waiting on it returns at once.
  if (!process) return ExitedTrackedProcess::Instance();
  return std::make_shared<SystemTrackedProcess>(std::move(*process));
}

}  // namespace Vorn::Launcher
