#include "Vorn.Launcher/LiveProcessPaths.h"

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::LiveProcessPaths {

LiveProcessPathSet Capture() {
  LiveProcessPathSet paths;
  // Processes of other users and processes that end meanwhile are left out by the listing.
  for (const auto& path : Vorn::Platform::RunningExecutablePaths()) {
    if (Vorn::Platform::Text::IsNullOrWhiteSpace(path) || !FileSystem::IsPathFullyQualified(path)) {
      continue;
    }
    paths.insert(FileSystem::GetFullPath(path));
  }
  return paths;
}

}  // namespace Vorn::Launcher::LiveProcessPaths
