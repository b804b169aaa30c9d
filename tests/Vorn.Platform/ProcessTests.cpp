/*
 * Tests the Process type and related environment helpers by starting /bin/sh scripts that write
 * what they observe into files under a temporary directory, then reading those files back.
 * StartShell builds the start info and Lines splits captured output. WaitForContent polls for a
 * file that a still-running child writes, and ScopedVariable changes the test process's own
 * environment only for one scope. Most tests follow the same order: start, WaitForExit with a
 * generous timeout, then inspect ExitCode or the written files. Children that would run on are
 * ended with KillTree and then waited on, so none outlive their test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Process.h"

using namespace Vorn::Platform;
using namespace Vorn::Testing;

namespace {

// Upper bound for waits on children and files, long enough that a slow machine does not turn a
// working start into a failure; the cancellation test uses a short timeout of its own instead.
constexpr auto kGenerous = std::chrono::seconds(20);

Process StartShell(const std::string& script, const std::vector<std::string>& extra = {},
                   std::map<std::string, std::string> environment = {},
                   std::string workingDirectory = {}) {
  ProcessStartInfo info;
  info.FileName = "/bin/sh";
  // With sh -c the word after the script becomes $0, so the extra arguments start at $1 and "$@"
  // in the script lists exactly the extras.
  info.Arguments = {"-c", script, "sh"};
  info.Arguments.insert(info.Arguments.end(), extra.begin(), extra.end());
  info.EnvironmentOverrides = std::move(environment);
  info.WorkingDirectory = std::move(workingDirectory);
  return Process::Start(info);
}

// Splits on '\n' with getline, so a final newline adds no empty element while inner empty lines
// are kept: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the file exists and has a complete last line.
std::string WaitForContent(const std::string& path) {
  // Polls every 10 ms until this deadline rather than waiting on the process, because the writers
  // here are grandchildren that keep running.
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < end) {
    if (Vorn::Testing::PathExists(path)) {
      std::string content = ReadFile(path);
      // The scripts write to a .tmp name and then mv it into place, and a content without its
      // final newline is treated as not yet complete, so the caller never parses a partial number.
      if (!content.empty() && content.back() == '\n') return content;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout records a test failure but still returns, with an empty string, so the calling test
  // goes on to report its own expectations.
  ADD_FAILURE() << "no content in " << path;
  return {};
}

// Restores an environment variable of the test process when the scope ends.
class ScopedVariable {
 public:
  // A null value unsets the variable for the scope; the earlier value is captured before anything
  // changes, so the destructor can put it back.
  ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Restores the captured value, or unsets the variable when it was absent before the scope began.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was unset, which keeps an unset variable distinct from one set to the
  // empty string.
  std::optional<std::string> old_;
};

}  // namespace

// The arguments include spaces, both quote kinds, an empty string and shell metacharacters, and
// each must arrive as one unchanged word. An override may replace an inherited variable, add a new
// one or carry '=' in its value, and the child must start in a directory whose name has a space.
TEST(Process, PassesArgumentsAsGivenWithEnvironmentOverridesAndWorkingDirectory) {
  TempDirectory temp;
  const std::string work = temp / "work dir";
  Vorn::Testing::MakeDirectories(work);
  ScopedVariable inherited("VORN_PROCESS_TEST_INHERITED", "kept");
  ScopedVariable replaced("VORN_PROCESS_TEST_REPLACED", "old");

  // The script writes everything to $OUT.tmp and renames it at the end, so out only appears once
  // it is complete.
  Process process = StartShell(
      "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; pwd;"
      " printf '%s|%s|%s|%s\\n' \"$VORN_PROCESS_TEST_INHERITED\" \"$VORN_PROCESS_TEST_REPLACED\""
      " \"$vorn_process_test_replaced\" \"$VORN_PROCESS_TEST_NEW\"; } > \"$OUT.tmp\";"
      " mv \"$OUT.tmp\" \"$OUT\"",
      {"two words", "quote\"and'more", "", "$HOME;*"},
      {{"OUT", temp / "out"},
       {"VORN_PROCESS_TEST_REPLACED", "new"},
       {"vorn_process_test_replaced", "lower"},
       {"VORN_PROCESS_TEST_NEW", "= with equals"}},
      work);
  // The exit code is checked before the file is read, so a script error shows as a wrong code
  // rather than as a missing file.
  process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  EXPECT_EQ(process.ExitCode(), 0);

  // Names compare exactly: the lower-case override is a variable of its own.
  EXPECT_EQ(Lines(ReadFile(temp / "out")),
            (std::vector<std::string>{"[two words]", "[quote\"and'more]", "[]", "[$HOME;*]", work,
                                      "kept|new|lower|= with equals"}));
}

// The parent deliberately sets up state a child would inherit across exec: a descriptor without
// close-on-exec, an ignored SIGPIPE and a blocked SIGUSR1. The child's own view of its descriptors
// and signal masks must show none of it.
TEST(Process, ChildStartsInItsOwnGroupWithDefaultSignalsAndNoInheritedDescriptors) {
  TempDirectory temp;
  // A descriptor without close-on-exec, as a library or our own parent might leave one.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 gives the copy no close-on-exec flag, so only Start itself can keep this descriptor out
  // of the child.
  const int leaked = 50;
  ASSERT_EQ(::dup2(opened, leaked), leaked);
  ::close(opened);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // POSIX exec keeps ignored dispositions and the signal mask, which is why Start, not exec, has
  // to reset both.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  // exec replaces the shell with ls, so /proc/self/fd lists the descriptors of ls itself. The
  // parent's changes are undone right after Start returns, since only the start has to see them.
  Process process =
      StartShell("cat /proc/self/status > \"$OUT.status\"; exec ls /proc/self/fd > \"$OUT.fd\"", {},
                 {{"OUT", temp / "out"}});

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);

  process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  ASSERT_EQ(process.ExitCode(), 0);
  // The standard three and the descriptor ls lists the directory with.
  EXPECT_EQ(Lines(ReadFile(temp / "out.fd")), (std::vector<std::string>{"0", "1", "2", "3"}));
  const std::string status = ReadFile(temp / "out.status");
  // Reads one hexadecimal mask from /proc status: key.size() + 2 skips the newline and the colon,
  // blanks are skipped, and up to 16 hex digits are parsed. A line "SigBlk:\t0000000000000000"
  // yields 0.
  const auto field = [&](const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    EXPECT_NE(at, std::string::npos) << key;
    const auto start = status.find_first_not_of(" \t", at + key.size() + 2);
    return std::stoull(status.substr(start, 16), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  // Signal n occupies bit n - 1 of the mask, so SIGPIPE (13 on Linux) is bit 12.
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

// The child's group id must equal its own pid, and that group must differ from the test's group;
// the child is killed and reaped afterwards so it does not run on for 30 seconds.
TEST(Process, StartsEachChildAsTheLeaderOfANewProcessGroup) {
  Process process = StartShell("exec sleep 30");
  EXPECT_EQ(::getpgid(process.Id()), process.Id());
  EXPECT_NE(::getpgid(process.Id()), ::getpgrp());
  process.KillTree();
  process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
}

// Each failure must surface as an exception from Start itself, with a code naming the kind, rather
// than as a started process that later exits with an error.
TEST(Process, ReportsAFailedExecFromStartItself) {
  TempDirectory temp;
  // The file is made non-executable so exec fails on permission, not on a missing file.
  WriteFile(temp / "not-executable", "#!/bin/sh\n");
  ::chmod((temp / "not-executable").c_str(), 0644);
  Vorn::Testing::MakeDirectories(temp / "dir");
  struct Case {
    std::string file;
    std::string workingDirectory;
    std::string kind;
  } cases[] = {
      {temp / "missing", "", "FileNotFoundException"},
      // Even root may not execute a file without any execute bit.
      {temp / "not-executable", "", "UnauthorizedAccessException"},
      {"/usr/bin/true", temp / "no-such-dir", "DirectoryNotFoundException"},
      {"/usr/bin/true", temp / "not-executable", "DirectoryNotFoundException"},
  };
  for (const auto& c : cases) {
    ProcessStartInfo info;
    info.FileName = c.file;
    info.WorkingDirectory = c.workingDirectory;
    // Reaching the next line means Start returned a process for a start that should have failed.
    try {
      Process::Start(info);
      ADD_FAILURE() << c.file << " started";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Code(), c.kind) << c.file << ": " << e.Message();
    }
  }
}

// A relative FileName is resolved against the test's current directory before the child changes
// into WorkingDirectory; resolved from bin it would name bin/bin/tool, which does not exist.
TEST(Process, TakesARelativeFileNameFromOurDirectoryNotTheChildsOne) {
  TempDirectory temp;
  Vorn::Testing::MakeDirectories(temp / "bin");
  WriteFile(temp / "bin/tool", "#!/bin/sh\npwd > \"$OUT\"\n");
  ::chmod((temp / "bin/tool").c_str(), 0755);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.Path());
  ProcessStartInfo info;
  info.FileName = "bin/tool";
  info.WorkingDirectory = temp / "bin";
  info.EnvironmentOverrides = {{"OUT", temp / "out"}};
  // An optional lets the process be created inside the try block and still be used once the
  // current directory is restored.
  std::optional<Process> process;
  try {
    process.emplace(Process::Start(info));
  } catch (...) {
    // The directory is restored before rethrowing, so a failed start does not leave later tests
    // running in the temporary directory.
    std::filesystem::current_path(previous);
    throw;
  }
  std::filesystem::current_path(previous);
  process->WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  EXPECT_EQ(process->ExitCode(), 0);
  // The tool prints its working directory, which must be WorkingDirectory, not the directory its
  // file name was resolved from.
  EXPECT_EQ(ReadFile(temp / "out"), temp / "bin\n");
}

TEST(Process, TellsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    Process process = StartShell(c.script);
    process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
    EXPECT_TRUE(process.HasExited()) << c.script;
    EXPECT_EQ(process.ExitCode(), c.code) << c.script;
  }
}

// WaitForExit must throw on a timeout and on a token that is already cancelled, and neither may
// end the process; only the later KillTree does.
TEST(Process, WaitEndsWithACancellationWhileTheProcessRuns) {
  Process process = StartShell("exec sleep 30");
  EXPECT_FALSE(process.HasExited());
  EXPECT_EQ(process.ExitCode(), std::nullopt);
  EXPECT_THROW(
      process.WaitForExit(CancellationToken::None().WithTimeout(std::chrono::milliseconds(100))),
      OperationCanceledException);
  CancellationSource source;
  source.Cancel();
  EXPECT_THROW(process.WaitForExit(source.Token()), OperationCanceledException);
  EXPECT_FALSE(process.HasExited());

  process.KillTree();
  process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  // SIGKILL is 9, so the reported code is 137.
  EXPECT_EQ(process.ExitCode(), 128 + SIGKILL);
  // An ended process is no error, and the wait returns at once even when cancelled.
  EXPECT_NO_THROW(process.KillTree());
  EXPECT_NO_THROW(process.WaitForExit(source.Token()));
}

// Ids 0 and -1 are refused, the test's own pid is found, and a child that has exited and been
// reaped can no longer be opened by its id.
TEST(Process, OpensRunningProcessesOnlyByTheirId) {
  EXPECT_FALSE(Process::Open(0).has_value());
  EXPECT_FALSE(Process::Open(-1).has_value());

  std::optional<Process> self = Process::Open(static_cast<int>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->HasExited());
  // The test process is running and is not anyone's child here, so it has no exit code to report.
  EXPECT_EQ(self->ExitCode(), std::nullopt);

  Process ended = StartShell("exit 0");
  const int id = ended.Id();
  ended.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  EXPECT_FALSE(Process::Open(id).has_value());
}

// An object returned by Open keeps tracking its process through its own handle, even after the
// starter reaps the process and the pid is free again.
TEST(Process, AnOpenedProcessStaysObservableAfterItEnds) {
  Process started = StartShell("exec sleep 30");
  std::optional<Process> opened = Process::Open(started.Id());
  ASSERT_TRUE(opened.has_value());
  started.KillTree();
  // The starter reaps it, so its id is free again; the opened object still knows.
  started.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  EXPECT_TRUE(opened->HasExited());
  EXPECT_NO_THROW(opened->WaitForExit(CancellationToken::None()));
  EXPECT_EQ(opened->ExitCode(), std::nullopt);  // not ours to reap
}

// The script leaves three processes outside the root's reach by the parent relation: an orphan
// still in the root's group, a setsid shell leading a session of its own, and a sleep below that
// shell. KillTree must end all of them.
TEST(Process, KillTreeEndsTheGroupAndDescendantsThatLeftIt) {
  TempDirectory temp;
  // One grandchild stays in the group after its parent is gone, one starts a session of its
  // own, and one more sits below that one.
  Process root = StartShell(
      "(sleep 60 & echo $! > \"$OUT.orphan.tmp\"; mv \"$OUT.orphan.tmp\" \"$OUT.orphan\") ;"
      " setsid sh -c 'echo $$ > \"$OUT.session.tmp\"; mv \"$OUT.session.tmp\" \"$OUT.session\";"
      " sleep 60 & echo $! > \"$OUT.below.tmp\"; mv \"$OUT.below.tmp\" \"$OUT.below\"; wait' &"
      " exec sleep 60",
      {}, {{"OUT", temp / "pid"}});
  // The three processes are opened through the pid files in the order orphan, session, below, so
  // index 1 is the session leader.
  std::vector<Process> watched;
  for (const char* name : {"pid.orphan", "pid.session", "pid.below"}) {
    const int id = std::stoi(WaitForContent(temp / name));
    std::optional<Process> process = Process::Open(id);
    ASSERT_TRUE(process.has_value()) << name;
    watched.push_back(std::move(*process));
  }
  const int sessionId = watched[1].Id();
  // The session leader's sid equals its own pid and its group is not the root's, so only a walk of
  // descendants, not a signal to the group, can reach it.
  EXPECT_EQ(::getsid(sessionId), sessionId);
  EXPECT_NE(::getpgid(sessionId), root.Id());

  root.KillTree();
  root.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  // The root's shell had exec'd sleep, so the root itself dies from SIGKILL: 128 + 9.
  EXPECT_EQ(root.ExitCode(), 128 + SIGKILL);
  for (auto& process : watched) {
    // Reparented to init, which may reap them later; their own descriptors tell.
    EXPECT_NO_THROW(process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous)))
        << process.Id();
  }
}

// The bystander is started on its own and so leads a group of its own; killing the root's group
// and descendants must leave both it and the test process itself running.
TEST(Process, KillTreeLeavesUnrelatedProcessesAlone) {
  Process bystander = StartShell("exec sleep 60");
  Process root = StartShell("sleep 60 & exec sleep 60");
  root.KillTree();
  root.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
  EXPECT_FALSE(bystander.HasExited());
  EXPECT_FALSE(Process::Open(static_cast<int>(::getpid()))->HasExited());
  // The bystander is killed and reaped explicitly so its 60-second sleep does not outlast the
  // test.
  bystander.KillTree();
  bystander.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));
}

// The program is started through a symlinked directory; RunningExecutablePaths must report the
// path the kernel resolved, under real, never the linked spelling, and no empty entries.
TEST(Process, ListsRunningExecutablesAsTheKernelResolvesThem) {
  TempDirectory temp;
  Vorn::Testing::MakeDirectories(temp / "real");
  std::filesystem::copy_file("/bin/sleep", temp / "real/sleeper");
  Vorn::Testing::MakeSymlink(temp / "real", temp / "linked");

  ProcessStartInfo info;
  info.FileName = temp / "linked/sleeper";
  info.Arguments = {"30"};
  Process process = Process::Start(info);
  const auto paths = RunningExecutablePaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), temp / "real/sleeper"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), temp / "linked/sleeper"), paths.end());
  EXPECT_TRUE(std::all_of(paths.begin(), paths.end(),
                          [](const std::string& path) { return !path.empty(); }));
  process.KillTree();
  process.WaitForExit(CancellationToken::None().WithTimeout(kGenerous));

  // After the process is killed and reaped, its executable must be gone from the list.
  const auto after = RunningExecutablePaths();
  EXPECT_EQ(std::find(after.begin(), after.end(), temp / "real/sleeper"), after.end());
}

// Lookups are exact: a name in other case is a separate, unset variable, and an empty value is
// returned as "" rather than as absent.
TEST(Process, ReadsEnvironmentVariablesExactly) {
  ScopedVariable set("VORN_PROCESS_TEST_VALUE", "a value");
  ScopedVariable empty("VORN_PROCESS_TEST_EMPTY", "");
  ScopedVariable unset("VORN_PROCESS_TEST_UNSET", nullptr);
  EXPECT_EQ(GetEnvironmentVariable("VORN_PROCESS_TEST_VALUE"), "a value");
  EXPECT_EQ(GetEnvironmentVariable("vorn_process_test_value"), std::nullopt);
  EXPECT_EQ(GetEnvironmentVariable("VORN_PROCESS_TEST_EMPTY"), "");
  EXPECT_EQ(GetEnvironmentVariable("VORN_PROCESS_TEST_UNSET"), std::nullopt);
}

TEST(Process, FindsTheRoamingFolderFromConfigHomeThenHomeThenThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string databaseHome = entry->pw_dir;
  // UserHomeDirectory is expected to equal the home directory recorded in the password database.
  EXPECT_EQ(UserHomeDirectory(), databaseHome);
  // A database home of "/" gives "/.config", not "//.config".
  const std::string fromDatabase = databaseHome == "/" ? "/.config" : databaseHome + "/.config";

  struct Case {
    const char* configHome;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/x/config", "/h", "/x/config"},    {"relative/config", "/h", "/h/.config"},
      {"", "/h/", "/h/.config"},           {nullptr, "/h", "/h/.config"},
      {nullptr, "relative", fromDatabase}, {nullptr, "", fromDatabase},
      {nullptr, nullptr, fromDatabase},
  };
  for (const auto& c : cases) {
    ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(RoamingApplicationDataDirectory(), c.expected)
        << (c.configHome ? c.configHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}
