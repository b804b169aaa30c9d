#pragma once

// The file steps that taking and restoring a user-data backup share.

#include <optional>
#include <string>

#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/HashingFile.h"

namespace Vorn::Update::Core::UserDataBackupFiles {

// lstat of a managed file's path: its attributes when something other than a directory is
// there (a link included, for the caller to refuse), none when nothing or a directory is
// there. Denied access is the file system's UnauthorizedAccessException.
std::optional<Platform::FileSystem::FileAttributes> FindFile(const std::string& path);

// Copies the rest of `source` into `destination` and gives the destination the source's
// permission bits: a file that only its owner could read must not come back readable by
// everyone, and the umask must not decide. Neither file is flushed or closed here.
void CopyContent(Platform::FileSystem::HashingFile& source,
                 Platform::FileSystem::File& destination);

}  // namespace Vorn::Update::Core::UserDataBackupFiles
