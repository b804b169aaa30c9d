#pragma once

#include <memory>
#include <string_view>

#include "Vorn.Launcher/IHealthSupervisor.h"
#include "Vorn.Launcher/ILauncherClock.h"
#include "Vorn.Launcher/ILauncherFileSystem.h"

namespace Vorn::Launcher {

// Waits until a started application proves that it is up by writing its launch token into
// its health file, until it exits, or until the time is up.
class HealthSupervisor final : public IHealthSupervisor {
 public:
  static constexpr std::chrono::milliseconds PollInterval{250};

  HealthSupervisor(std::shared_ptr<ILauncherFileSystem> fileSystem,
                   std::shared_ptr<ILauncherClock> clock);

  // Each round, in this order: the deadline, the cancellation, the process's exit, the
  // health file. So the deadline wins over everything, and an exit seen in a round wins
  // over a token written just before it.
  HealthResult WaitAsync(ILauncherProcess& process, std::string_view healthPath,
                         std::string_view token, std::chrono::steady_clock::duration timeout,
                         const Vorn::Platform::CancellationToken& cancellation) override;

  // Whether the file holds the token, as its whole trimmed text or as the "token" member of
  // a JSON object. A read that collides with the writer (the file vanished, is held open,
  // or is half-written JSON) gives false, so the next round tries again; other failures,
  // such as denied access, propagate.
  bool ContainsToken(std::string_view healthPath, std::string_view token);

 private:
  std::shared_ptr<ILauncherFileSystem> fileSystem_;
  std::shared_ptr<ILauncherClock> clock_;
};

}  // namespace Vorn::Launcher
