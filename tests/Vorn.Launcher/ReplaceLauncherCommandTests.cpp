// The "replace-launcher" command of the real executable, staged as the active "launcher"
// component of a real installation, copying itself over the installed entry point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeElectron/FakeElectronProtocol.h"
#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TestPrograms.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"
#include "Vorn.Platform/Process.h"

using namespace Vorn::Testing;
using Vorn::Launcher::LauncherReplacement;
namespace fs = std::filesystem;

namespace {

// One transaction id links the authorization, the retry marker, the temporary copy's name and the
// --resume argument. It must equal completionTransactionId in the session document.
constexpr const char* kTransaction = "tx-1";
// The installed entry point is a tiny shell script, so its content shows whether it was replaced.
const std::string kOldLauncher = "#!/bin/sh\nexit 0\n";

// A session in the health-checking phase for session s1, bound to the replacement as completion
// owner under transaction tx-1. This is the state the replace-launcher command is expected to
// complete.
std::string SessionBoundToReplacement() {
  return std::string(
             "{\"sessionId\":\"s1\",\"phase\":\"health-checking\",\"currentVersion\":"
             "\"1.0.0\",\"targetVersion\":\"2.0.0\",\"component\":\"launcher\","
             "\"bytesCompleted\":5,\"bytesTotal\":9,\"completionOwner\":\"replacement\","
             "\"completionSessionId\":\"s1\",\"completionTransactionId\":\"") +
         kTransaction + "\",\"retryable\":false,\"updatedAt\":100}";
}

// The id of a process that has ended and been reaped, so nothing is left to wait for.
int EndedProcessId() {
  Vorn::Platform::ProcessStartInfo info;
  info.FileName = "/bin/true";
  auto process = Vorn::Platform::Process::Start(info);
  // Waiting reaps /bin/true, so the id returned no longer names a live child.
  process.WaitForExit(Vorn::Platform::CancellationToken::None());
  return process.Id();
}

class ReplaceLauncherCommand : public ::testing::Test {
 protected:
  // Lays out a sample installation. Copies the real launcher executable in as launcher 1.0.0, the
  // replacement source, with execute bits. Writes the old script as the target entry point. Places
  // the bound session document under the user-data directory.
  void SetUp() override {
    LayOutSampleInstallation(root, kFakeElectron);
    fs::copy_file(kLauncher, source);
    ::chmod(source.c_str(), 0755);
    WriteFile(target, kOldLauncher);
    ::chmod(target.c_str(), 0755);
    MakeDirectories(userData);
    WriteFile(userData + "/update-session.json", SessionBoundToReplacement());
  }

  // Writes the authorization for tx-1 with the source's current hash. With metadata it also
  // records the user-data root and target version 2.0.0, the same values Command(true) passes on
  // the command line.
  void Authorize(bool withMetadata) {
    LauncherReplacement::Authorize(
        root, source, target, TxId(kTransaction), SourceHash(), fileSystem,
        withMetadata ? std::optional<std::string_view>(userData) : std::nullopt,
        withMetadata ? std::optional<std::string_view>("2.0.0") : std::nullopt);
  }

  // The command runs from the source executable itself. Its argv names the target, the process to
  // wait for and the transaction to resume.
  std::vector<std::string> Command(int waitPid, bool withMetadata) const {
    std::vector<std::string> argv = {source,     "replace-launcher", "--target",
                                     target,     "--wait-pid",       std::to_string(waitPid),
                                     "--resume", kTransaction};
    // The metadata flags are added only together with an authorization that recorded them.
    if (withMetadata) {
      argv.insert(argv.end(), {"--user-data", userData, "--target-version", "2.0.0"});
    }
    return argv;
  }

  ChildResult Replace(bool withMetadata) {
    // Runs the command against a process that has already ended. Output is captured in a regular
    // file so the exact event text can be compared.
    return RunChild(Command(EndedProcessId(), withMetadata), temp.Path(), ChildOutput::RegularFile);
  }

  // Both files are hashed the way the authorization stores its hash, so equal hashes mean equal
  // content.
  std::string SourceHash() { return LauncherReplacement::Hash(fileSystem.ReadAllBytes(source)); }
  std::string TargetHash() { return LauncherReplacement::Hash(fileSystem.ReadAllBytes(target)); }
  std::string AuthorizationPath() const {
    return LauncherReplacement::GetAuthorizationPath(root, TxId(kTransaction));
  }
  std::string RetryPath() const {
    return LauncherReplacement::GetRetryPath(root, TxId(kTransaction));
  }
  // Parses the session document with the launcher's own parser, so phase and code are read exactly
  // as the launcher reads them.
  Vorn::Launcher::UpdateSessionDocument Session() const {
    return *Vorn::Launcher::UpdateSessionStateWriter::Parse(
        ReadBytes(userData + "/update-session.json"));
  }
  // Turns file text into bytes for the parsers that take byte buffers.
  static std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    const std::string text = ReadFile(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }

  TempDirectory temp;
  std::string root = temp / "install";
  std::string source = root + "/launcher/1.0.0/Vorn.Launcher.exe";
  std::string target = root + "/Vorn.Launcher.exe";
  std::string userData = temp / "data";
  // The temporary copy written next to the target before it is moved into place, named by the
  // transaction id.
  std::string temporary = root + "/.Vorn.Launcher.exe." + std::string(kTransaction) + ".tmp";
  Vorn::Launcher::PhysicalLauncherFileSystem fileSystem;
};

bool WaitUntil(const std::function<bool()>& condition) {
  // Polls every 10 ms for up to 3000 tries, about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep, so a condition that turns true at the very end still
  // counts.
  return condition();
}

}  // namespace

TEST_F(ReplaceLauncherCommand, ReplacesTheEntryPointCompletesTheSessionAndRemovesTheHandOff) {
  Authorize(true);
  ::umask(0077);  // the copy keeps the source's bits whatever the umask
  const auto result = Replace(true);
  ::umask(0022);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // On success the only output is one healthy event for the launcher component, ending in CRLF.
  EXPECT_EQ(result.output,
            "{\"event\":\"healthy\",\"version\":\"2.0.0\",\"component\":\"launcher\"}\r\n");
  // The installed entry point now has the source's exact bytes.
  EXPECT_EQ(TargetHash(), SourceHash());
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // 0755 shows the bits came from the source: under umask 0077 a newly created file gets at most
  // 0700.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  // The session bound to the replacement is moved to complete.
  EXPECT_EQ(Session().Phase, "complete");
  // Success removes the authorization, any retry marker and the temporary copy.
  EXPECT_FALSE(PathExists(AuthorizationPath()));
  EXPECT_FALSE(PathExists(RetryPath()));
  EXPECT_FALSE(PathExists(temporary));
}

TEST_F(ReplaceLauncherCommand, AnAuthorizationForAnotherTransactionLeavesARetryAndFailsTheSession) {
  Authorize(true);
  std::string authorization = ReadFile(AuthorizationPath());
  const std::string member = "\"transactionId\":\"tx-1\"";
  // The assertion stops the test before the replace below if the transactionId member is not there
  // as expected.
  ASSERT_NE(authorization.find(member), std::string::npos) << authorization;
  // Only the transaction member changes, so the hash and paths still match and the mismatch alone
  // has to be caught.
  authorization.replace(authorization.find(member), member.size(), "\"transactionId\":\"tx-9\"");
  WriteFile(AuthorizationPath(), authorization);

  const auto result = Replace(true);
  // The run fails with exit code 1 and an error whose message names the mismatch.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("\"message\":\"The launcher replacement authorization does not "
                               "match this process.\""),
            std::string::npos)
      << result.output;
  // The entry point still holds the old script, so nothing was copied over it.
  EXPECT_EQ(ReadFile(target), kOldLauncher);
  ASSERT_TRUE(PathExists(RetryPath()));
  const auto retry = LauncherReplacement::ParseRetry(ReadBytes(RetryPath()));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->TransactionId, "tx-1");
  // The retry records the exception type as its cause, and the transaction it belongs to.
  EXPECT_EQ(retry->Cause, "CryptographicException");
  // The session moves to error with the replacement failure code.
  EXPECT_EQ(Session().Phase, "error");
  EXPECT_EQ(Session().Code, "launcher-replacement-failed");
  // The altered authorization is left exactly as written.
  EXPECT_EQ(ReadFile(AuthorizationPath()), authorization);
}

TEST_F(ReplaceLauncherCommand, AFailedCopyLeavesTheEntryPointAndAPlainLaunchRetriesIt) {
  Authorize(false);
  // A directory in place of the temporary copy makes the copy step fail.
  MakeDirectories(temporary);
  // Run without metadata, so no user-data root or target version is passed.
  const auto failed = Replace(false);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.output.find("\"event\":\"error\""), std::string::npos) << failed.output;
  EXPECT_EQ(ReadFile(target), kOldLauncher);
  ASSERT_TRUE(PathExists(RetryPath()));
  // After the failure the authorization, a retry marker and the blocking directory are all still
  // there.
  EXPECT_TRUE(PathExists(AuthorizationPath()));
  EXPECT_TRUE(fs::is_directory(temporary));

  // Once the obstacle is gone, the next plain launch starts the replacement again; it waits
  // for that launcher to exit and then completes.
  fs::remove(temporary);
  // A plain launch of the real launcher, with the fake Electron told to write its record under the
  // installation.
  const auto launch =
      RunChild({kLauncher, "launch", "--install-root", root}, temp.Path(), ChildOutput::RegularFile,
               {std::string(FakeElectronProtocol::RecordVariable) + "=record"});
  // The launch itself exits 0 while the replacement finishes later, so the checks below poll.
  EXPECT_EQ(launch.exitCode, 0) << launch.output;
  // The started application is not ours to keep.
  if (const auto application =
          WaitForFakeElectronRecord(root + "/runtime/electron/30.0.1/record")) {
    if (auto process = Vorn::Platform::Process::Open(application->ProcessId)) process->KillTree();
  }
  // Both markers disappear once the retried replacement succeeds.
  EXPECT_TRUE(
      WaitUntil([&] { return !PathExists(RetryPath()) && !PathExists(AuthorizationPath()); }));
  // The entry point ends up with the source's bytes.
  EXPECT_TRUE(WaitUntil([&] { return TargetHash() == SourceHash(); }));
  EXPECT_FALSE(PathExists(temporary));
}

TEST_F(ReplaceLauncherCommand, TheEntryPointStaysUntilTheAwaitedProcessEnds) {
  Authorize(false);
  Vorn::Platform::ProcessStartInfo sleeper;
  sleeper.FileName = "/bin/sleep";
  sleeper.Arguments = {"60"};
  // A sleeping process stands for the launcher that has to exit before the entry point may be
  // overwritten.
  auto waited = Vorn::Platform::Process::Start(sleeper);

  const std::vector<std::string> command = Command(waited.Id(), false);
  Vorn::Platform::ProcessStartInfo replacement;
  replacement.FileName = command.front();
  replacement.Arguments.assign(command.begin() + 1, command.end());
  // Started directly rather than through RunChild, so the test can watch it while it waits.
  auto replacing = Vorn::Platform::Process::Start(replacement);

  // The checks are done at once; only the copy waits. Give it ample time to go wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The command is still running, and neither the target nor a temporary copy has been touched.
  EXPECT_FALSE(replacing.HasExited());
  EXPECT_EQ(ReadFile(target), kOldLauncher);
  EXPECT_FALSE(PathExists(temporary));

  // Killing the awaited process lets the replacement go on: it copies, exits 0 and removes the
  // authorization.
  waited.KillTree();
  waited.WaitForExit(Vorn::Platform::CancellationToken::None());
  replacing.WaitForExit(Vorn::Platform::CancellationToken::None());
  EXPECT_EQ(replacing.ExitCode(), 0);
  EXPECT_EQ(TargetHash(), SourceHash());
  EXPECT_FALSE(PathExists(AuthorizationPath()));
}

TEST_F(ReplaceLauncherCommand, AFailedCompletionAfterTheMoveKeepsTheNewLauncherAndLeavesARetry) {
  // A document already failed can no longer be bound: the move has happened, so the new
  // executable stays, and the marker makes the next launch try the completion again.
  WriteFile(userData + "/update-session.json",
            "{\"sessionId\":\"s1\",\"phase\":\"error\",\"currentVersion\":\"1.0.0\","
            "\"targetVersion\":\"2.0.0\",\"code\":\"launcher-replacement-failed\","
            "\"retryable\":false,\"updatedAt\":100}");
  // The authorization is valid, so the copy and move go ahead; only binding the completion to the
  // document in error phase fails.
  Authorize(true);
  const auto result = Replace(true);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("Only an initialized pending update can bind completion "
                               "ownership."),
            std::string::npos)
      << result.output;
  // No healthy event is printed when the completion fails.
  EXPECT_EQ(result.output.find("\"healthy\""), std::string::npos) << result.output;
  // The target already holds the new launcher although the run failed.
  EXPECT_EQ(TargetHash(), SourceHash());
  EXPECT_TRUE(PathExists(RetryPath()));
  EXPECT_TRUE(PathExists(AuthorizationPath()));
  // The document keeps its earlier error phase and code.
  EXPECT_EQ(Session().Phase, "error");
  EXPECT_EQ(Session().Code, "launcher-replacement-failed");
}
