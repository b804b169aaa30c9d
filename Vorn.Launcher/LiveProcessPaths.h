#pragma once

#include "Vorn.Launcher/LauncherServices.h"

namespace Vorn::Launcher {

namespace LiveProcessPaths {

// The full paths of the executables that run now, as far as they can be read. They are
// the kernel's paths, with every link resolved: a caller that matches them against a
// directory named through a link must also match against that directory resolved.
LiveProcessPathSet Capture();

}  // namespace LiveProcessPaths

}  // namespace Vorn::Launcher
