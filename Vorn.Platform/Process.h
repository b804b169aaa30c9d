#pragma once

// Operating-system processes: start one, follow one by id, test and wait for its exit,
// end a whole process tree, and list the executables that are running.
//
// A process object holds a descriptor of the process itself (not just its id), opened as
// soon as the object exists, so an exit stays observable after the process has ended and
// a reused id can never make us signal or wait for a stranger.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Posix/UniqueFd.h"

namespace Vorn::Platform {

struct ProcessStartInfo {
  // Path of the executable, started directly (no shell, no search of PATH). A relative
  // path is taken against our own working directory, never against WorkingDirectory.
  std::string FileName;
  // Passed as given, one element per argument; the program name itself comes first
  // as FileName and is not part of this list.
  std::vector<std::string> Arguments;
  // Set over a copy of our own environment; a name replaces an inherited variable of
  // exactly the same name (names are case-sensitive here).
  std::map<std::string, std::string> EnvironmentOverrides;
  // Empty: the child keeps our working directory.
  std::string WorkingDirectory;

  bool operator==(const ProcessStartInfo&) const = default;
};

class Process {
 public:
  // Starts the program in a new process group of its own, with SIGPIPE back at its
  // default, an empty signal mask and no descriptor of ours above standard error.
  // Standard input, output and error are inherited. A program that cannot be executed
  // fails here with the error of the exec (FileNotFoundException, UnauthorizedAccess...).
  static Process Start(const ProcessStartInfo& startInfo);

  // The running process with this id; absent when there is none (also for ids that no
  // process can have, such as 0 or a negative number).
  static std::optional<Process> Open(int processId);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Id() const noexcept { return id_; }

  // Whether the process has ended. Never blocks.
  bool HasExited();

  // Returns once the process has ended; throws OperationCanceledException when the token
  // is cancelled or its deadline passes first.
  void WaitForExit(const CancellationToken& cancellation);

  // The exit status of a process that we started and that has ended: its exit code, or
  // 128 plus the number of the signal that ended it. Absent while it runs and for
  // processes that we did not start.
  std::optional<int> ExitCode();

  // Sends SIGKILL to the process, to every member of its process group and to every
  // descendant, also one that left the group or the session. The tree is frozen with
  // SIGSTOP first, so that no process can fork a child that escapes while its parent is
  // being killed. Does not wait; an ended process is no error.
  void KillTree();

 private:
  Process(int id, int descriptor, bool isChild) noexcept;
  void Reap();

  int id_ = -1;
  Posix::UniqueFd descriptor_;
  bool isChild_ = false;
  std::optional<int> exitCode_;
};

// The executable of every running process whose executable can be read (processes of
// other users, kernel threads and processes that end meanwhile are skipped), as the kernel
// reports it: a path with every symbolic link resolved. A process whose executable file was
// deleted is reported with the kernel's " (deleted)" suffix.
std::vector<std::string> RunningExecutablePaths();

// The value of an environment variable of our own process; absent when it is not set.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// The home directory of the user we run as, from the password database (not $HOME);
// absent when the database has no entry or the entry has none.
std::optional<std::string> UserHomeDirectory();

// Where the user's per-application settings live: $XDG_CONFIG_HOME when it is an absolute
// path, else ".config" in $HOME when that is absolute, else ".config" in the home directory
// of the password database. Empty when none of them is known.
std::string RoamingApplicationDataDirectory();

}  // namespace Vorn::Platform
