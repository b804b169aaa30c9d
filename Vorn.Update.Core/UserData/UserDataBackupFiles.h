#pragma once

// The file steps that taking and restoring a user-data backup share.

#include <optional>
#include <string>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Update::Core::UserDataBackupFiles {

// lstat of a managed file's path: its attributes when something other than a directory is
// there (a link included, for the caller to refuse), none when nothing or a directory is
// there. Denied access is the file system's UnauthorizedAccessException.
std::optional<Platform::FileSystem::FileAttributes> FindFile(const std::string& path);

}  // namespace Vorn::Update::Core::UserDataBackupFiles
