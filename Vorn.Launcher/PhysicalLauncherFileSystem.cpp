#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"

#include <vector>

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/HashingFile.h"

namespace Vorn::Launcher {

bool PhysicalLauncherFileSystem::FileExists(std::string_view path) {
  try {
    const auto query = FileSystem::QueryAttributes(FileSystem::GetFullPath(path));
    return query.Status == FileSystem::AttributeStatus::Found && query.Attributes.IsRegularFile();
  } catch (const Vorn::Platform::Exception&) {
    return false;  // a malformed path, or one that cannot be inspected
  }
}

std::vector<std::uint8_t> PhysicalLauncherFileSystem::ReadAllBytes(std::string_view path) {
  return FileSystem::ReadAllBytes(path);
}

void PhysicalLauncherFileSystem::CreateDirectory(std::string_view path) {
  FileSystem::CreateDirectories(path);
}

void PhysicalLauncherFileSystem::CopyFile(std::string_view source, std::string_view destination) {
  FileSystem::HashingFile input = FileSystem::HashingFile::Open(source);
  FileSystem::AtomicWriteOptions options;
  // Like a plain copy, a missing destination directory is an error, not created.
  options.CreateMissingDirectory = false;
  options.Mode = FileSystem::SourcePermissions(input.Attributes(), {});
  // The copy sets the source's bits again once written: the umask must not take any away.
  FileSystem::WriteFileAtomic(destination, options, [&](FileSystem::File& output) {
    FileSystem::CopyHashing(input, output);
  });
}

void PhysicalLauncherFileSystem::MoveFile(std::string_view source, std::string_view destination) {
  FileSystem::RenameFile(source, destination);
  // Until the directory is on disk the rename is not: a power cut could bring back the old
  // entry, or none.
  FileSystem::FsyncDirectory(FileSystem::GetDirectoryName(FileSystem::GetFullPath(destination)));
}

void PhysicalLauncherFileSystem::DeleteFile(std::string_view path) {
  if (FileExists(path)) FileSystem::DeleteFile(path);
}

void PhysicalLauncherFileSystem::WriteAllBytesAtomic(std::string_view path,
                                                     std::span<const std::uint8_t> bytes) {
  FileSystem::WriteAllBytesAtomic(path, bytes);
}

}  // namespace Vorn::Launcher
