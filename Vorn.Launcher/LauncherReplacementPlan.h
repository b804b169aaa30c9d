#pragma once

#include <string>

namespace Vorn::Launcher {

// A new launcher delivered by an update, as the signed plan names it.
struct LauncherReplacementPlan {
  // The staged executable inside the active "launcher" component version.
  std::string Source;
  // The running launcher's executable, the installed entry point to replace.
  std::string Target;
  std::string TransactionId;
  std::string Sha256;

  bool operator==(const LauncherReplacementPlan&) const = default;
};

}  // namespace Vorn::Launcher
