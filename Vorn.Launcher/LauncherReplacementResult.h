#pragma once

namespace Vorn::Launcher {

// The outcome of a completed replacement of the installed launcher.
enum class LauncherReplacementResult {
  // Replaced, and the hand-off files removed.
  Replaced = 0,
  // Replaced, but removing a hand-off file or releasing the wait on the old process failed.
  ReplacedWithCleanupWarning = 1,
};

}  // namespace Vorn::Launcher
