#pragma once

// The one conversion from what stat(2) reports to the platform's attributes, for the
// platform's POSIX code.

#include <sys/stat.h>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Platform::Posix {

FileSystem::FileKind KindOf(mode_t mode) noexcept;

// The modification time truncated to whole 100 ns ticks.
FileSystem::FileAttributes FromStat(const struct stat& info) noexcept;

}  // namespace Vorn::Platform::Posix
