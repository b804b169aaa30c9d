#include "Vorn.Platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Vorn::Platform {

FileLock FileLock::AcquireExclusive(std::string_view path) {
  std::string text(path);
  int fd;
  while ((fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) ThrowSystemError(errno, text);
  FileLock lock(fd, std::move(text));
  // flock, not fcntl: an fcntl lock belongs to the process, so a second lock within the
  // same process would succeed, and closing any descriptor of the file would drop it.
  int result;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw FileLockedException("The file '" + lock.path_ + "' is locked by another holder.");
    }
    ThrowSystemError(error, lock.path_);
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace Vorn::Platform
