#pragma once

#include <cstdint>
#include <memory>

#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/ITrackedProcess.h"
#include "Vorn.Launcher/ProcessLaunch.h"

namespace Vorn::Launcher {

class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  virtual std::unique_ptr<ILauncherProcess> Start(const ProcessLaunch& launch) = 0;
  // A process that is no longer there is a shared object that counts as exited.
  virtual std::shared_ptr<ITrackedProcess> Track(std::int32_t processId) = 0;
};

}  // namespace Vorn::Launcher
