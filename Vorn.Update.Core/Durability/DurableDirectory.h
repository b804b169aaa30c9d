#pragma once

// Directories whose existence a later step relies on after a power cut: a journal directory,
// a backup directory. mkdir(2) is durable only once the parent's entry for the new directory
// has reached the disk, so every directory created here has its parent fsynced at once.

#include <string_view>

namespace Vorn::Update::Core::DurableDirectory {

// Creates `path` and its missing parents, as FileSystem::CreateDirectories would, and
// fsyncs the parent of every directory it created. An existing directory at `path` is no
// error and syncs nothing.
void CreateDirectories(std::string_view path);

// Creates the one directory `path`, whose parent must exist, and fsyncs the parent: true
// when it was created, false when a directory (not a link to one) is already there.
bool CreateDirectory(std::string_view path);

}  // namespace Vorn::Update::Core::DurableDirectory
