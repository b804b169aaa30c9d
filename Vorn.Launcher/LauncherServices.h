#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Vorn.Update.Core/Maintenance/RunningExecutableMatch.h"

namespace Vorn::Launcher {

class IProcessRunner;
class ILauncherFileSystem;
class IUpdateReporter;
class ILauncherLog;
class IHealthSupervisor;
class ILauncherUpdateSession;
class IUpdateSessionStateWriter;
struct UpdateArguments;

using Vorn::Update::Core::LiveProcessPathSet;

// An exclusive hold on an installation; released when the last owner lets go.
using UpdateLease = std::shared_ptr<void>;

// The run's services, built once by the entry point and read by the shell and the
// commands.
struct LauncherServices {
  LauncherServices();

  std::shared_ptr<IProcessRunner> ProcessRunner;
  std::shared_ptr<ILauncherFileSystem> FileSystem;
  std::shared_ptr<IUpdateReporter> Reporter;
  std::function<std::unique_ptr<ILauncherUpdateSession>(const UpdateArguments&)>
      UpdateSessionFactory;
  std::shared_ptr<ILauncherLog> Log;
  std::string LauncherPath;
  std::shared_ptr<IHealthSupervisor> HealthSupervisor;
  std::function<std::string()> TokenFactory;
  std::function<UpdateLease(const std::string& installRoot)> LeaseFactory;
  std::function<LiveProcessPathSet()> LiveProcessPathsProvider;
  std::shared_ptr<IUpdateSessionStateWriter> SessionStateWriter;
  std::int32_t ProcessId = 0;
  std::chrono::steady_clock::duration CandidateTerminationTimeout = std::chrono::seconds(5);

  // A new launch token: 32 random bytes as 64 lower-case hex digits.
  static std::string CreateToken();
};

}  // namespace Vorn::Launcher
