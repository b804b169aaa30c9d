#pragma once

// An exclusive lock on a file, held across processes for as long as the object lives.
// The kernel drops it when the holder ends in any way, so a lock file left behind by a
// killed process excludes no one.

#include <string>
#include <string_view>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Posix/UniqueFd.h"

namespace Vorn::Platform {

// The lock is held by someone else: another process, or another lock object of this one.
VORN_DECLARE_EXCEPTION(FileLockedException, IOException);

class FileLock {
 public:
  // Opens the file for reading and writing (created empty when missing, its content never
  // truncated, never through a link at its last component) and locks it exclusively
  // without waiting. A held lock is a FileLockedException; every other failure arrives as
  // its own kind.
  static FileLock AcquireExclusive(std::string_view path);

  bool IsHeld() const noexcept { return fd_.IsOpen(); }
  const std::string& Path() const noexcept { return path_; }

  // Releases the lock now; afterwards the object holds nothing.
  void Release() noexcept { fd_.Reset(); }

 private:
  FileLock(Posix::UniqueFd fd, std::string path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Posix::UniqueFd fd_;
  std::string path_;
};

}  // namespace Vorn::Platform
