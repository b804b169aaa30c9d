#pragma once

namespace Vorn::Launcher {

enum class UpdateCompletionOwner {
  // The update run completes the session itself.
  Launcher = 0,
  // The new launcher completes it after replacing the installed executable.
  Replacement = 1,
};

}  // namespace Vorn::Launcher
