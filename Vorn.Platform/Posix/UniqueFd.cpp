#include "Vorn.Platform/Posix/UniqueFd.h"

#include <unistd.h>

namespace Vorn::Platform::Posix {

void UniqueFd::Reset(int fd) noexcept {
  // close(2) releases the descriptor even when it reports an error; nothing to retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace Vorn::Platform::Posix
