#pragma once

// What the portable part of the file system and its system calls (Posix/FileSystem.cpp)
// share; for those two files only.

#include <string>
#include <string_view>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Platform::FileSystem::Internal {

// The mutation observer, and for renames and moves the rename observer after it.
void Notify(Mutation mutation, std::string_view path);
void NotifyRename(std::string_view from, std::string_view to);

// The working directory.
std::string CurrentDirectory();

// lstat of `path` (a trailing '/' ignored) as the errno of the call, 0 when it succeeded.
struct EntryProbe {
  int Error = 0;
  bool IsDirectory = false;
};
EntryProbe ProbeEntry(std::string_view path);

// unlink(2) without an observer and without a failure, for clean-up after a failure.
void UnlinkQuietly(const std::string& path) noexcept;

}  // namespace Vorn::Platform::FileSystem::Internal
