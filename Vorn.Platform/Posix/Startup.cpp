#include "Vorn.Platform/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Platform {

namespace {

std::string& Argv0() {
  static std::string value;
  return value;
}

}  // namespace

void InitializeProcess(int argc, char** argv) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 0 && argv[0] != nullptr) Argv0() = argv[0];
}

std::optional<std::string> ExecutablePath() {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return std::nullopt;
  const std::string& argv0 = Argv0();
  // A bare name was found through PATH; only a name with a separator says where we are.
  if (argv0.find('/') != std::string::npos) {
    const std::string candidate = FileSystem::GetFullPath(argv0);
    struct stat named {};
    if (!candidate.empty() && ::stat(candidate.c_str(), &named) == 0 &&
        named.st_dev == self.st_dev && named.st_ino == self.st_ino) {
      return candidate;
    }
  }
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace Vorn::Platform
