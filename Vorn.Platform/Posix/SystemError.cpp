/*
 * Throws the platform exception that matches an errno value, with the system's text for the error
 * as its message, plus the quoted path when one is given. Only ENOENT needs a look at the disk, to
 * tell a missing file from a missing directory.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform {

namespace {

std::string SystemText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

bool ParentDirectoryExists(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return true;  // relative to the working directory
  const std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  struct stat info {};
  return ::lstat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void ThrowSystemError(int error, std::string_view path) {
  std::string message = SystemText(error);
  if (!path.empty()) message += ": '" + std::string(path) + "'.";
  switch (error) {
    case ENOENT:
      // For '/a/b' this throws FileNotFoundException when '/a' is a directory; a bare or empty
      // path counts as having one.
      if (ParentDirectoryExists(path)) throw FileNotFoundException(message);
      throw DirectoryNotFoundException(message);
    case ENOTDIR:
      throw DirectoryNotFoundException(message);
    case EACCES:
    case EPERM:
      throw UnauthorizedAccessException(message);
    default:
      throw IOException(message);
  }
}

void ThrowSystemError(int error) { ThrowSystemError(error, {}); }

}  // namespace Vorn::Platform
