/*
 * Looks up a managed file's attributes and copies a file's bytes through a fixed buffer. The copy
 * then gets the source's permission bits.
 */
#include "Vorn.Update.Core/UserDataBackupFiles.h"

#include <array>
#include <cstdint>
#include <span>

namespace Vorn::Update::Core::UserDataBackupFiles {

namespace FileSystem = Platform::FileSystem;

namespace {

// Managed files are small documents.
constexpr std::size_t CopyBufferSize = 4096;
// The mask keeps only the owner, group and other bits; file-type, setuid, setgid and sticky bits
// are dropped.
constexpr std::uint32_t PermissionBits = 0777;

}  // namespace

std::optional<FileSystem::FileAttributes> FindFile(const std::string& path) {
  const auto query = FileSystem::QueryAttributes(path);
  switch (query.Status) {
    case FileSystem::AttributeStatus::Found:
      if (query.Attributes.IsDirectory()) return std::nullopt;
      return query.Attributes;
    case FileSystem::AttributeStatus::FileMissing:
    case FileSystem::AttributeStatus::DirectoryMissing:
      return std::nullopt;
    // Only access denied reaches the call below.
    case FileSystem::AttributeStatus::AccessDenied:
      break;
  }
  // Reported as the file system's own failure kind.
  return FileSystem::GetAttributes(path);
}

void CopyContent(FileSystem::HashingFile& source, FileSystem::File& destination) {
  std::array<std::uint8_t, CopyBufferSize> buffer{};
  for (;;) {
    const std::size_t count = source.Read(buffer);
    // A read of zero bytes ends the copy, and a short read writes only the count bytes it read.
    if (count == 0) break;
    destination.WriteAll(std::span<const std::uint8_t>(buffer.data(), count));
  }
  // The mode is set after the content, so the copy keeps its creation mode while it is being
  // written.
  destination.SetMode(source.Attributes().Mode & PermissionBits);
}

}  // namespace Vorn::Update::Core::UserDataBackupFiles
