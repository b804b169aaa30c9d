/*
 * Converts one stat(2) result into the platform's file attributes. KindOf reads the mode's type
 * bits, and FromStat uses it while also copying the size, mode, device and inode.
 */
#include "Vorn.Platform/Posix/StatAttributes.h"

#include <chrono>
#include <cstdint>

namespace Vorn::Platform::Posix {

FileSystem::FileKind KindOf(mode_t mode) noexcept {
  if (S_ISREG(mode)) return FileSystem::FileKind::File;
  if (S_ISDIR(mode)) return FileSystem::FileKind::Directory;
  if (S_ISLNK(mode)) return FileSystem::FileKind::SymbolicLink;
  return FileSystem::FileKind::Other;
}

FileSystem::FileAttributes FromStat(const struct stat& info) noexcept {
  // Dividing by 100 truncates to ticks: tv_sec 10 with tv_nsec 1999 gives 10 s plus 19 ticks.
  const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) +
                          Ticks(info.st_mtim.tv_nsec / 100);  // tv_nsec is never negative
  return FileSystem::FileAttributes{
      .Kind = KindOf(info.st_mode),
      .Size = static_cast<std::int64_t>(info.st_size),
      .Mode = static_cast<std::uint32_t>(info.st_mode),
      .LastWriteTimeUtc = UtcTime(std::chrono::duration_cast<Ticks>(sinceEpoch)),
      .Device = static_cast<std::uint64_t>(info.st_dev),
      .Inode = static_cast<std::uint64_t>(info.st_ino),
  };
}

}  // namespace Vorn::Platform::Posix
