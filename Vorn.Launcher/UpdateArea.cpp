/*
 * Resolves the install root to a full path, relative to the working directory when needed, then
 * appends "update" and the name.
 */
#include "Vorn.Launcher/UpdateArea.h"

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Launcher::UpdateArea {

std::string Path(std::string_view installRoot, std::string_view name) {
  return FileSystem::CombinePath(
      FileSystem::CombinePath(FileSystem::GetFullPath(installRoot), "update"), name);
}

}  // namespace Vorn::Launcher::UpdateArea
