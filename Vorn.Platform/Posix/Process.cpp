#include "Vorn.Platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "Vorn.Platform/Errors.h"

extern char** environ;

namespace Vorn::Platform {

namespace {

// glibc's <sys/pidfd.h> lacks C++ linkage in the version we build with; the system calls
// themselves are stable.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int PidfdSendSignal(int descriptor, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0u));
}

using Descriptor = Posix::UniqueFd;

// A posix_spawn object, initialised when made and destroyed when it goes away.
template <typename T, int (*Initialise)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() {
    if (const int error = Initialise(&value_)) ThrowSystemError(error);
  }
  ~SpawnObject() { Destroy(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* Get() noexcept { return &value_; }

 private:
  T value_;
};

using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;

void Check(int error) {
  if (error != 0) ThrowSystemError(error);
}

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) ThrowSystemError(errno);
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (equals != std::string_view::npos && overrides.contains(name)) continue;
    result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> PointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return false;
  content.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) return true;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

struct ProcessEntry {
  int Id = 0;
  int ParentId = 0;
  int GroupId = 0;
};

// The fields after the command name. The name is in parentheses and may itself hold
// blanks and ')', so the fields start after the last ')'.
std::optional<ProcessEntry> ReadProcessEntry(int id) {
  std::string content;
  if (!ReadWholeFile("/proc/" + std::to_string(id) + "/stat", content)) return std::nullopt;
  const auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  ProcessEntry entry;
  entry.Id = id;
  if (std::sscanf(content.c_str() + close + 1, " %c %d %d", &state, &entry.ParentId,
                  &entry.GroupId) != 3) {
    return std::nullopt;
  }
  return entry;
}

// Ids of every process in /proc; a listing that cannot be opened at all is a failure.
std::vector<int> ListProcessIds() {
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) ThrowSystemError(errno, "/proc");
  std::vector<int> ids;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(directory);
  return ids;
}

std::vector<ProcessEntry> ReadProcessTable() {
  std::vector<ProcessEntry> table;
  for (const int id : ListProcessIds()) {
    if (auto entry = ReadProcessEntry(id)) table.push_back(*entry);
  }
  return table;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Process::Process(int id, int descriptor, bool isChild) noexcept
    : id_(id), descriptor_(descriptor), isChild_(isChild) {}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      descriptor_(std::move(other.descriptor_)),
      isChild_(std::exchange(other.isChild_, false)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    id_ = std::exchange(other.id_, -1);
    descriptor_ = std::move(other.descriptor_);
    isChild_ = std::exchange(other.isChild_, false);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
  }
  return *this;
}

Process::~Process() = default;

Process Process::Start(const ProcessStartInfo& startInfo) {
  std::string file = startInfo.FileName;
  // The child changes its directory before the exec, so a relative name would be looked
  // up from there instead of from where the caller meant it.
  if (!file.empty() && file.front() != '/') file = CurrentDirectory() + "/" + file;

  std::vector<std::string> arguments;
  arguments.reserve(startInfo.Arguments.size() + 1);
  arguments.push_back(file);
  arguments.insert(arguments.end(), startInfo.Arguments.begin(), startInfo.Arguments.end());
  std::vector<std::string> environment = BuildEnvironment(startInfo.EnvironmentOverrides);
  std::vector<char*> argumentPointers = PointersOf(arguments);
  std::vector<char*> environmentPointers = PointersOf(environment);

  SpawnAttributes attributes;
  // A group of its own lets the whole application be ended as one. SIGPIPE is ignored by
  // us, and an ignored signal would stay ignored across the exec; the mask likewise.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  Check(::posix_spawnattr_setflags(
      attributes.Get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  Check(::posix_spawnattr_setpgroup(attributes.Get(), 0));
  Check(::posix_spawnattr_setsigdefault(attributes.Get(), &defaults));
  Check(::posix_spawnattr_setsigmask(attributes.Get(), &emptyMask));

  SpawnFileActions actions;
  if (!startInfo.WorkingDirectory.empty()) {
    Check(
        ::posix_spawn_file_actions_addchdir_np(actions.Get(), startInfo.WorkingDirectory.c_str()));
  }
  // Not every descriptor in our process is close-on-exec (what our own parent passed us,
  // sockets of libraries), and the application outlives us: it gets none of them.
  Check(::posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3));

  pid_t id = 0;
  // glibc reports a failed exec (and a failed chdir) as the result of posix_spawn itself.
  if (const int error = ::posix_spawn(&id, file.c_str(), actions.Get(), attributes.Get(),
                                      argumentPointers.data(), environmentPointers.data())) {
    // The same error numbers come from the chdir; name the directory when it is the cause.
    struct stat directory {};
    if (!startInfo.WorkingDirectory.empty() &&
        (::stat(startInfo.WorkingDirectory.c_str(), &directory) != 0 ||
         !S_ISDIR(directory.st_mode))) {
      throw DirectoryNotFoundException("The working directory '" + startInfo.WorkingDirectory +
                                       "' cannot be entered.");
    }
    ThrowSystemError(error, file);
  }

  const int descriptor = PidfdOpen(id);
  if (descriptor < 0) {
    const int error = errno;
    // Our own unreaped child keeps its id, so signalling it by id is safe here.
    ::kill(id, SIGKILL);
    while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
    }
    ThrowSystemError(error);
  }
  return Process(id, descriptor, true);
}

std::optional<Process> Process::Open(int processId) {
  if (processId <= 0) return std::nullopt;
  const int descriptor = PidfdOpen(processId);
  if (descriptor < 0) {
    // ESRCH: no such process; EINVAL: the id of a thread that is not a process.
    if (errno == ESRCH || errno == EINVAL) return std::nullopt;
    ThrowSystemError(errno);
  }
  return Process(processId, descriptor, false);
}

bool Process::HasExited() {
  if (exitCode_) return true;
  pollfd entry{descriptor_.Get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready < 0) ThrowSystemError(errno);
  if (ready == 0) return false;
  Reap();
  return true;
}

void Process::Reap() {
  // Our own child would stay a zombie for as long as we run.
  if (!isChild_ || exitCode_) return;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(descriptor_.Get()), &info,
               WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return;  // reaped elsewhere (or SIGCHLD ignored): the exit itself is still known
  }
  exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void Process::WaitForExit(const CancellationToken& cancellation) {
  if (HasExited()) return;
  // Cancellation is a flag without a descriptor to wait on, so the wait is sliced.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    cancellation.ThrowIfCancellationRequested();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (const auto remaining = cancellation.Remaining()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*remaining));
    }
    pollfd entry{descriptor_.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) ThrowSystemError(errno);
    if (ready > 0) {
      Reap();
      return;
    }
  }
}

std::optional<int> Process::ExitCode() {
  HasExited();
  return exitCode_;
}

void Process::KillTree() {
  // Once reaped, the id pins nothing and any process found by it would be a stranger.
  if (exitCode_) return;
  const int self = static_cast<int>(::getpid());
  PidfdSendSignal(descriptor_.Get(), SIGSTOP);

  // Freeze, round by round, every process of the root's group and every descendant of a
  // process already held, until a round finds no one new: a stopped process forks no more,
  // and the zombie children of a stopped parent keep their ids.
  std::set<int> tree{id_};  // the root and every process held below
  std::set<int> seen{id_};  // looked at once already, held or not
  std::map<int, Descriptor> held;
  const auto belongs = [&](const ProcessEntry& entry) {
    return entry.Id != self && entry.Id > 1 &&
           (entry.GroupId == id_ || tree.contains(entry.ParentId));
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : ReadProcessTable()) {
      if (seen.contains(entry.Id) || !belongs(entry)) continue;
      seen.insert(entry.Id);
      Descriptor descriptor(PidfdOpen(entry.Id));
      if (!descriptor.IsOpen()) continue;
      // The id may have been reused between the listing and the open; only a process that
      // still belongs is signalled, through the descriptor that now pins it.
      const auto current = ReadProcessEntry(entry.Id);
      if (!current || !belongs(*current)) continue;
      PidfdSendSignal(descriptor.Get(), SIGSTOP);
      held.emplace(entry.Id, std::move(descriptor));
      tree.insert(entry.Id);
      grew = true;
    }
  }

  std::exception_ptr failure;
  const auto kill = [&](int descriptor) {
    if (PidfdSendSignal(descriptor, SIGKILL) != 0 && errno != ESRCH && !failure) {
      try {
        ThrowSystemError(errno);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  };
  kill(descriptor_.Get());
  for (const auto& [id, descriptor] : held) kill(descriptor.Get());
  // Members that could not be held (opened too late, or denied) still get the signal.
  ::kill(-id_, SIGKILL);
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> RunningExecutablePaths() {
  std::vector<std::string> paths;
  for (const int id : ListProcessIds()) {
    if (auto path = ReadLink("/proc/" + std::to_string(id) + "/exe")) {
      if (!path->empty()) paths.push_back(std::move(*path));
    }
  }
  return paths;
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> UserHomeDirectory() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* result = nullptr;
  int error;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

std::string RoamingApplicationDataDirectory() {
  const auto absolute = [](const std::optional<std::string>& path) {
    return path && !path->empty() && path->front() == '/';
  };
  const auto configIn = [](const std::string& home) {
    return home.back() == '/' ? home + ".config" : home + "/.config";
  };
  if (auto configured = GetEnvironmentVariable("XDG_CONFIG_HOME"); absolute(configured)) {
    return *configured;
  }
  if (auto home = GetEnvironmentVariable("HOME"); absolute(home)) return configIn(*home);
  if (auto home = UserHomeDirectory(); absolute(home)) return configIn(*home);
  return {};
}

}  // namespace Vorn::Platform
