/*
 * Looks up a managed file's attributes and returns none both when nothing is at the path and when
 * a directory is there.
 */
#include "Vorn.Update.Core/UserData/UserDataBackupFiles.h"

namespace Vorn::Update::Core::UserDataBackupFiles {

namespace FileSystem = Platform::FileSystem;

std::optional<FileSystem::FileAttributes> FindFile(const std::string& path) {
  auto attributes = FileSystem::FindAttributes(path);
  if (attributes && attributes->IsDirectory()) return std::nullopt;
  return attributes;
}

}  // namespace Vorn::Update::Core::UserDataBackupFiles
