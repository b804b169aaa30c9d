#pragma once

#include <chrono>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"

namespace Vorn::Launcher {

class ILauncherProcess;

// How a health supervision ended.
enum class HealthResult {
  Healthy = 0,
  ProcessExited = 1,
  TimedOut = 2,
};

// The enumerator's own name, as failure messages carry it.
std::string_view HealthResultName(HealthResult result);

class IHealthSupervisor {
 public:
  virtual ~IHealthSupervisor() = default;
  virtual HealthResult WaitAsync(ILauncherProcess& process, std::string_view healthPath,
                                 std::string_view token,
                                 std::chrono::steady_clock::duration timeout,
                                 const Vorn::Platform::CancellationToken& cancellation) = 0;
};

}  // namespace Vorn::Launcher
