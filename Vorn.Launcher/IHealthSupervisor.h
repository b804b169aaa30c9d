#pragma once

#include <chrono>
#include <string_view>

#include "Vorn.Launcher/HealthResult.h"
#include "Vorn.Platform/Cancellation.h"

namespace Vorn::Launcher {

class ILauncherProcess;

class IHealthSupervisor {
 public:
  virtual ~IHealthSupervisor() = default;
  virtual HealthResult WaitAsync(ILauncherProcess& process, std::string_view healthPath,
                                 std::string_view token, std::chrono::steady_clock::duration timeout,
                                 const Vorn::Platform::CancellationToken& cancellation) = 0;
};

}  // namespace Vorn::Launcher
