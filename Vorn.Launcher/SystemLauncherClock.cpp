/*
 * Derives the current time from a start instant plus elapsed steady time, and forwards waits to
 * the platform's cancellable delay, skipping those that are not positive.
 */
#include "Vorn.Launcher/SystemLauncherClock.h"

namespace Vorn::Launcher {

SystemLauncherClock::SystemLauncherClock()
    : startUtc_(Vorn::Platform::UtcNow()), startSteady_(Vorn::Platform::SteadyClock::now()) {}

Vorn::Platform::UtcTime SystemLauncherClock::UtcNow() const {
  // The elapsed steady time is floored to whole ticks, so a sub-tick remainder is dropped rather
  // than rounded up.
  return startUtc_ + std::chrono::floor<Vorn::Platform::Ticks>(Vorn::Platform::SteadyClock::now() -
                                                               startSteady_);
}

void SystemLauncherClock::Delay(std::chrono::steady_clock::duration duration,
                                const Vorn::Platform::CancellationToken& cancellation) {
  // Negative durations also return at once, without checking the token.
  if (duration <= std::chrono::steady_clock::duration::zero()) return;
  Vorn::Platform::Delay(duration, cancellation);
}

}  // namespace Vorn::Launcher
