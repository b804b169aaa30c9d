/*
 * Exercises SystemProcessRunner against a fake Electron executable that writes a record of what it
 * saw: its arguments, working directory, environment, open descriptors, own process id and
 * children. FakeApplication installs that executable with an app directory of scripted behaviour
 * lines. It builds a ProcessLaunch that points the record variable at a file. Tests start
 * processes, then wait, terminate or release them. They then read the record, or pass the recorded
 * ids to Track, to check how the runner starts, isolates, tracks and ends processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/InstallUpdateLease.h"
#include "Vorn.Launcher/SystemProcessRunner.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Platform::CancellationToken;
using Vorn::Testing::FakeElectronRecord;
using Vorn::Testing::TempDirectory;

namespace {

CancellationToken Generous() {
  // A 20-second deadline for waits that should finish, so a hang fails the test instead of
  // blocking it.
  return CancellationToken::None().WithTimeout(std::chrono::seconds(20));
}

// An electron.exe in its own directory and an app directory with the given behaviour.
struct FakeApplication {
  explicit FakeApplication(const TempDirectory& temp, const std::vector<std::string>& behaviour)
      : executable(temp / "runtime/electron.exe"),
        appDirectory(temp / "app"),
        record(temp / "record") {
    Vorn::Testing::InstallFakeElectron(VORN_FAKE_ELECTRON, executable);
    Vorn::Testing::WriteFakeElectronBehaviour(appDirectory, behaviour);
  }

  ProcessLaunch Launch(std::map<std::string, std::string> environment = {}) const {
    // The record variable is set with operator[], so it overrides any value of the same name the
    // caller passed.
    environment[Vorn::Testing::FakeElectronProtocol::RecordVariable] = record;
    // Arguments are the app directory and a fixed launch token; tests append to them.
    return ProcessLaunch{
        executable, {appDirectory, "--vorn-launch-token", "t"}, std::move(environment)};
  }

  std::string executable;
  std::string appDirectory;
  std::string record;
};

class ScopedVariable {
 public:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

TEST(SystemProcessRunner, StartsTheExecutableInItsDirectoryWithArgumentsAndEnvironment) {
  TempDirectory temp;
  FakeApplication app(temp, {});
  ScopedVariable kept("VORN_RUNNER_TEST_KEPT", "inherited");
  ScopedVariable replaced("VORN_RUNNER_TEST_REPLACED", "inherited");
  SystemProcessRunner runner;
  // Two keys that differ only by case are both passed. A value with spaces, an equals sign and
  // quotes shows that values arrive unaltered.
  ProcessLaunch launch = app.Launch({{"VORN_RUNNER_TEST_REPLACED", "set"},
                                     {"vorn_runner_test_replaced", "other case"},
                                     {"VORN_RUNNER_TEST_NEW", "two words = \"quoted\""}});
  // An argument with a space and an empty argument must each arrive as one argument, neither split
  // nor dropped.
  launch.Arguments.push_back("a b");
  launch.Arguments.push_back("");

  auto process = runner.Start(launch);
  // With an empty behaviour list the fake ends by itself after writing its record.
  process->WaitForExitAsync(Generous());
  EXPECT_TRUE(process->HasExited());

  const auto record = Vorn::Testing::ReadFakeElectronRecord(app.record);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Arguments, launch.Arguments);
  // The working directory is the executable's own directory.
  EXPECT_EQ(record->WorkingDirectory, temp / "runtime");
  // An inherited variable not named in the launch passes through; a named one replaces the
  // inherited value.
  EXPECT_EQ(record->Environment.at("VORN_RUNNER_TEST_KEPT"), "inherited");
  EXPECT_EQ(record->Environment.at("VORN_RUNNER_TEST_REPLACED"), "set");
  // Names compare exactly, so a name in other letter case is a variable of its own.
  EXPECT_EQ(record->Environment.at("vorn_runner_test_replaced"), "other case");
  EXPECT_EQ(record->Environment.at("VORN_RUNNER_TEST_NEW"), "two words = \"quoted\"");
}

TEST(SystemProcessRunner, AStartedChildHoldsNoDescriptorOfOurs) {
  TempDirectory temp;
  FakeApplication app(temp, {});
  // One descriptor that is not close-on-exec, as a library may leave one, and the lease,
  // which the application must never keep once we are gone.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are already taken, so a fresh open returns 3 or more.
  ASSERT_GE(leaked, 3);
  const auto lease = InstallUpdateLease::Acquire(temp / "install");
  SystemProcessRunner runner;
  auto process = runner.Start(app.Launch());
  ::close(leaked);
  process->WaitForExitAsync(Generous());

  const auto record = Vorn::Testing::ReadFakeElectronRecord(app.record);
  ASSERT_TRUE(record.has_value());
  // The child sees only standard input, output and error.
  EXPECT_EQ(record->Descriptors, (std::vector<int>{0, 1, 2}));
}

TEST(SystemProcessRunner, StartFailsWhenTheExecutableCannotRun) {
  TempDirectory temp;
  SystemProcessRunner runner;
  // A missing directory and a file that is not a program each fail at Start, with different
  // platform exceptions.
  EXPECT_THROW(runner.Start(ProcessLaunch{temp / "missing/electron.exe", {}, {}}),
               Vorn::Platform::DirectoryNotFoundException);
  Vorn::Testing::WriteFile(temp / "electron.exe", "not a program");
  EXPECT_THROW(runner.Start(ProcessLaunch{temp / "electron.exe", {}, {}}),
               Vorn::Platform::UnauthorizedAccessException);
}

TEST(SystemProcessRunner, TrackOfAnEndedProcessIsTheSharedExitedProcess) {
  TempDirectory temp;
  FakeApplication app(temp, {"exit-code 3"});
  SystemProcessRunner runner;
  auto process = runner.Start(app.Launch());
  // The id comes from the record, because the fake writes its own process id there.
  const int id = Vorn::Testing::WaitForFakeElectronRecord(app.record)->ProcessId;
  process->WaitForExitAsync(Generous());
  process->Dispose();  // reaped and released: the id names no process now

  // An id that names no process, and id 0 below, both give the one shared exited instance,
  // compared by pointer.
  const auto tracked = runner.Track(id);
  EXPECT_EQ(tracked, SystemProcessRunner::ExitedTrackedProcess::Instance());
  EXPECT_TRUE(tracked->HasExited());
  Vorn::Platform::CancellationSource cancelled;
  cancelled.Cancel();
  // Waiting on that instance returns even with a token that is already cancelled.
  EXPECT_NO_THROW(tracked->WaitForExitAsync(cancelled.Token()));
  EXPECT_EQ(runner.Track(0), SystemProcessRunner::ExitedTrackedProcess::Instance());
}

TEST(SystemProcessRunner, TracksARunningProcessUntilItExits) {
  TempDirectory temp;
  FakeApplication app(temp, {"lifetime stay"});
  SystemProcessRunner runner;
  auto started = runner.Start(app.Launch());
  const auto tracked =
      runner.Track(Vorn::Testing::WaitForFakeElectronRecord(app.record)->ProcessId);
  // A live id gets a tracked process of its own, not the shared exited one.
  ASSERT_NE(tracked, SystemProcessRunner::ExitedTrackedProcess::Instance());
  EXPECT_FALSE(tracked->HasExited());
  // A 50 ms deadline on a running process ends the wait with OperationCanceledException.
  EXPECT_THROW(tracked->WaitForExitAsync(
                   CancellationToken::None().WithTimeout(std::chrono::milliseconds(50))),
               Vorn::Platform::OperationCanceledException);

  // Terminating through the started handle also ends the process seen through the separate tracked
  // handle.
  started->TerminateAsync(Generous());
  EXPECT_TRUE(started->HasExited());
  EXPECT_NO_THROW(tracked->WaitForExitAsync(Generous()));
  EXPECT_TRUE(tracked->HasExited());
}

TEST(SystemProcessRunner, TerminateEndsTheWholeTreeAlsoAGrandchildThatCalledSetsid) {
  TempDirectory temp;
  // One child calls setsid, one child stays, and the application itself stays alive.
  FakeApplication app(temp, {"child setsid", "child stay", "lifetime stay"});
  SystemProcessRunner runner;
  auto process = runner.Start(app.Launch());
  const auto record = Vorn::Testing::WaitForFakeElectronRecord(app.record);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->Children.size(), 2u);
  std::vector<std::shared_ptr<ITrackedProcess>> children;
  // Children are tracked before termination, so their exit can be awaited by id afterwards.
  for (const int child : record->Children) children.push_back(runner.Track(child));
  // The child calls setsid itself, maybe only after its parent wrote the record.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until the first child leads its own session.
  while (::getsid(record->Children[0]) != record->Children[0] &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(::getsid(record->Children[0]), record->Children[0]);
  for (const auto& child : children) EXPECT_FALSE(child->HasExited());

  process->TerminateAsync(Generous());
  EXPECT_TRUE(process->HasExited());
  // Every child has exited within the deadline, including the one outside the parent's session.
  for (const auto& child : children) EXPECT_NO_THROW(child->WaitForExitAsync(Generous()));
}

TEST(SystemProcessRunner, TerminateOfAnExitedOrReleasedProcessReturnsAtOnce) {
  TempDirectory temp;
  FakeApplication app(temp, {});
  SystemProcessRunner runner;
  auto process = runner.Start(app.Launch());
  process->WaitForExitAsync(Generous());
  Vorn::Platform::CancellationSource cancelled;
  cancelled.Cancel();
  // Terminate on an exited process does not wait, so a cancelled token causes no exception.
  EXPECT_NO_THROW(process->TerminateAsync(cancelled.Token()));

  TempDirectory other;
  FakeApplication staying(other, {"lifetime stay"});
  // A second application that stays running, in its own temporary directory.
  auto running = runner.Start(staying.Launch());
  EXPECT_FALSE(running->HasExited());
  const int id = Vorn::Testing::WaitForFakeElectronRecord(staying.record)->ProcessId;
  running->Dispose();
  // After Dispose the handle reports the process as exited although it still runs.
  EXPECT_TRUE(running->HasExited());
  EXPECT_NO_THROW(running->TerminateAsync(cancelled.Token()));
  // Released, not killed: it is still running and is ended here by other means.
  const auto tracked = runner.Track(id);
  // Tracked again by id, the released process is still alive.
  ASSERT_FALSE(tracked->HasExited());
  ::kill(id, SIGKILL);
  // The tracked wait confirms that SIGKILL took effect within the deadline.
  tracked->WaitForExitAsync(Generous());
}
