#include "Vorn.Launcher/UpdateArea.h"

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Launcher::UpdateArea {

namespace FileSystem = Vorn::Platform::FileSystem;

std::string Path(std::string_view installRoot, std::string_view name) {
  return FileSystem::CombinePath(
      FileSystem::CombinePath(FileSystem::GetFullPath(installRoot), "update"), name);
}

}  // namespace Vorn::Launcher::UpdateArea
