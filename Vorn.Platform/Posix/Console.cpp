/*
 * Writes text to standard output whole, resuming after partial or interrupted writes; once the
 * reader is gone, later output is silently dropped.
 */
#include "Vorn.Platform/Console.h"

#include <unistd.h>

#include <cerrno>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform {

void StandardOutputWriter::Write(std::string_view text) {
  while (!dropping_ && !text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EPIPE:
      case EBADF:
      case ENOTCONN:
      case ECONNRESET:
        // Sticky: every later Write returns at once.
        dropping_ = true;
        return;
      default:
        ThrowSystemError(errno);
    }
  }
}

}  // namespace Vorn::Platform
