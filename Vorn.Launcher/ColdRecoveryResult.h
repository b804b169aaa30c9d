#pragma once

namespace Vorn::Launcher {

// What a cold start did about an interrupted update.
enum class ColdRecoveryResult {
  // No marker exists; nothing was done.
  NothingPending = 0,
  // The interrupted transactions were brought to an end and the marker deleted.
  Completed = 1,
  // A process still runs from an active component directory; nothing was done and the
  // marker stays.
  ProcessRunning = 2,
};

}  // namespace Vorn::Launcher
