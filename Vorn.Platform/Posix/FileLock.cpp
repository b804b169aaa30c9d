#include "Vorn.Platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Vorn.Platform/Posix/UniqueFd.h"

namespace Vorn::Platform {

FileLock FileLock::AcquireExclusive(std::string_view path) {
  std::string text(path);
  int fd;
  while ((fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) ThrowSystemError(errno, text);
  FileLock lock(Posix::UniqueFd(fd), std::move(text));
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

}  // namespace Vorn::Platform
