#pragma once

#include "Vorn.Launcher/ILauncherClock.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Clock.h"

namespace Vorn::Launcher {

// The launcher's clock. Its time is the UTC time read once at construction plus the
// monotonic time elapsed since, so a step of the wall clock (time synchronisation at
// start-up, a suspend) cannot shorten or stretch a wait measured with it: a healthy
// candidate must never time out and be rejected because the system clock jumped.
class SystemLauncherClock final : public ILauncherClock {
 public:
  SystemLauncherClock();
  Vorn::Platform::UtcTime UtcNow() const override;
  // Returns at once for zero; ends early with a cancellation when the token is signalled.
  void Delay(std::chrono::steady_clock::duration duration,
             const Vorn::Platform::CancellationToken& cancellation) override;

 private:
  Vorn::Platform::UtcTime startUtc_;
  // The platform's steady clock is CLOCK_MONOTONIC, which time changes never move.
  Vorn::Platform::SteadyClock::time_point startSteady_;
};

}  // namespace Vorn::Launcher
