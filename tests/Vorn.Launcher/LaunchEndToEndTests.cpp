// The launch command of the real executable on real installations, with the fake
// application. The launcher's standard output goes to a regular file read after it exits:
// the application inherits it and may outlive the launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/LeaseHolder.h"
#include "Support/ProcessReaper.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TestPrograms.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"
#include "tests/Vorn.Update.Core/Transaction/UpdateTransactionFixture.h"

using namespace Vorn::Testing;
namespace fs = std::filesystem;

namespace {

// Each test gets the sample installation with the fake application; every recorded application
// process ID is added to the reaper.
class LaunchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { LayOutSampleInstallation(root, kFakeElectron); }

  // The application is told to record itself into the file named `record` in its working
  // directory, so a replacement launcher standing in for it records beside itself.
  ChildResult Launch(const std::vector<std::string>& arguments, const std::string& cwd = {}) {
    // argv begins with the launcher path. The working directory defaults to the temporary
    // directory, output goes to a regular file, and the environment tells the application to write
    // its record to "record".
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunChild(argv, cwd.empty() ? temp.Path() : cwd, ChildOutput::RegularFile,
                    {std::string(FakeElectronProtocol::RecordVariable) + "=record"});
  }
  ChildResult Launch() { return Launch({"launch", "--install-root", root}); }

  // The runtime directory is the application's working directory, so its record appears here.
  std::string Electron() const { return root + "/runtime/electron/30.0.1"; }
  // Waits for the record file and adds its process ID to the reaper; returns nullopt if no record
  // appears.
  std::optional<FakeElectronRecord> Record(const std::string& directory) {
    auto record = WaitForFakeElectronRecord(directory + "/record");
    if (record) reaper.Add(record->ProcessId);
    return record;
  }
  // An absent log reads as empty, so tests can expect "" when nothing was logged.
  std::string Log() const {
    const std::string path = root + "/update/launcher.log";
    return PathExists(path) ? ReadFile(path) : std::string();
  }
  std::string MarkerDirectory() const { return root + "/update/recovery-required"; }
  void WriteMarker(const std::string& name, const std::string& content) const {
    MakeDirectories(MarkerDirectory());
    WriteFile(MarkerDirectory() + "/" + name, content);
  }
  // Builds marker JSON with a fixed product version of 2.0.0 and one cause.
  static std::string ValidMarker(const std::string& id, const std::string& userData) {
    return "{\"transactionId\":\"" + id + "\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"" +
           userData + "\",\"causes\":[\"x\"]}";
  }

  TempDirectory temp;
  std::string root = temp / "install";
  ProcessReaper reaper;
};

// Returns the value after the first occurrence of name; the i + 1 bound means a name that is the
// last argument, or is absent, yields an empty string.
std::string OptionOf(const FakeElectronRecord& record, const std::string& name) {
  for (std::size_t i = 0; i + 1 < record.Arguments.size(); ++i) {
    if (record.Arguments[i] == name) return record.Arguments[i + 1];
  }
  return {};
}

}  // namespace

// The application gets the app/main root, a 64-character launch token and a health file named
// "launch-" plus 32 characters plus ".json"; nothing is printed or logged.
TEST_F(LaunchEndToEnd, StartsTheApplicationQuietlyAndExitsZero) {
  const auto result = Launch();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  const auto record = Record(Electron());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Arguments.size(), 5u);
  EXPECT_EQ(record->Arguments[0], root + "/app/main/1.0.0");
  EXPECT_EQ(record->Arguments[1], "--vorn-launch-token");
  EXPECT_EQ(record->Arguments[2].size(), 64u);
  EXPECT_EQ(record->Arguments[3], "--vorn-health-file");
  const std::string health = record->Arguments[4];
  EXPECT_TRUE(health.starts_with(root + "/update/health/launch-")) << health;
  EXPECT_EQ(fs::path(health).filename().string().size(), std::string("launch-.json").size() + 32);
  EXPECT_TRUE(fs::is_directory(root + "/update/health"));
  EXPECT_EQ(record->WorkingDirectory, Electron());
  EXPECT_EQ(record->Environment.at("VORN_INSTALL_ROOT"), root);
  EXPECT_TRUE(record->Environment.at("VORN_USER_DATA").ends_with("/Vorn"));
  EXPECT_EQ(record->Environment.at("VORN_APP_MAIN_ROOT"), root + "/app/main/1.0.0");
  EXPECT_EQ(Log(), "");
}

TEST_F(LaunchEndToEnd, AStartWithoutArgumentsLaunchesTheInstallationThatHoldsTheExecutable) {
  // The executable is copied into the installation and run from another directory without
  // arguments, so the install root must come from where the executable lies.
  fs::copy_file(kLauncher, root + "/Vorn.Launcher.exe");
  ::chmod((root + "/Vorn.Launcher.exe").c_str(), 0755);
  MakeDirectories(temp / "elsewhere");
  const auto result =
      RunChild({root + "/Vorn.Launcher.exe"}, temp / "elsewhere", ChildOutput::RegularFile,
               {std::string(FakeElectronProtocol::RecordVariable) + "=record"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  const auto record = Record(Electron());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Environment.at("VORN_INSTALL_ROOT"), root);
}

// With the lease held by the helper, the launch exits 1, prints an error event with the exception
// code, writes a tab-separated log line and starts no application.
TEST_F(LaunchEndToEnd, ALeaseHeldByAnotherProcessFailsTheLaunch) {
  ASSERT_EQ(HoldUpdateLease(kLeaseHolder, root, temp / "ready", reaper), "held\n");

  const auto result = Launch();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.output.starts_with(
      "{\"event\":\"error\",\"code\":\"UpdateAlreadyRunningException\",\"message\":\""))
      << result.output;
  EXPECT_NE(Log().find("\terror\tUpdateAlreadyRunningException\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(PathExists(Electron() + "/record"));
}

TEST_F(LaunchEndToEnd, ASecondLaunchStartsAnotherApplicationWhileTheFirstStillRuns) {
  // "lifetime stay" keeps the first application running; its record is removed so the next Record
  // call waits for the second one.
  WriteFakeElectronBehaviour(root + "/app/main/1.0.0", {"lifetime stay"});
  ASSERT_EQ(Launch().exitCode, 0);
  const auto first = Record(Electron());
  ASSERT_TRUE(first);
  fs::remove(Electron() + "/record");
  ASSERT_EQ(Launch().exitCode, 0);
  const auto second = Record(Electron());
  ASSERT_TRUE(second);
  EXPECT_NE(second->ProcessId, first->ProcessId);
  EXPECT_NE(OptionOf(*second, "--vorn-launch-token"), OptionOf(*first, "--vorn-launch-token"));
  EXPECT_NE(OptionOf(*second, "--vorn-health-file"), OptionOf(*first, "--vorn-health-file"));
  EXPECT_FALSE(Vorn::Platform::Process::Open(first->ProcessId)->HasExited());
}

// A candidate kept running from the active version blocks recovery: the launch exits 1 with
// recovery-process-running, keeps the marker, starts nothing and logs nothing. This is checked on
// a plain path and on one that runs through a symbolic link.
TEST_F(LaunchEndToEnd, AMarkerWaitsWhileTheCandidateRunsFromAnActiveVersion) {
  MakeDirectories(temp / "real");
  MakeSymlink(temp / "real", temp / "linked");
  for (const std::string& base : {temp / "plain", temp / "linked"}) {
    // root is reassigned each time, so the installation that SetUp laid out is not used here.
    root = base + "/install";
    LayOutSampleInstallation(root, kFakeElectron);
    WriteFakeElectronBehaviour(root + "/app/main/1.0.0", {"lifetime stay"});
    ASSERT_EQ(Launch().exitCode, 0) << base;
    const auto candidate = Record(Electron());
    ASSERT_TRUE(candidate) << base;
    fs::remove(Electron() + "/record");
    WriteMarker("abc.json", ValidMarker("abc", temp / "data"));

    const auto result = Launch();
    EXPECT_EQ(result.exitCode, 1) << base;
    EXPECT_EQ(result.output,
              "{\"event\":\"error\",\"code\":\"recovery-process-running\",\"message\":\"A "
              "previous update candidate is still running; recovery and relaunch were "
              "deferred.\"}\r\n")
        << base;
    EXPECT_TRUE(PathExists(MarkerDirectory() + "/abc.json")) << base;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(PathExists(Electron() + "/record")) << base;
    EXPECT_EQ(Log(), "") << base;
  }
}

TEST_F(LaunchEndToEnd, AMarkerOfAnInterruptedUpdateIsRolledBackBeforeTheStart) {
  using namespace Vorn::Testing::Transactions;
  const std::string data = temp / "user data";
  WriteFiles(data, {{"vorn.env", "A=1"}, {"conversation-history.json", "[]"}});
  const Snapshot before = TakeSnapshot(data);
  const std::string previous = ReadFile(root + "/current.json");
  {
    // An update made by the engine, activated, and then left as a crash would leave it.
    const Files files = {{"component.txt", "app/main\n"},
                         {"package.json", "{\"main\":\"index.js\"}\n"}};
    // The engine prepares and activates app/main 2.0.0 and a marker is written, as a crash after
    // activation would leave them; the user files are changed after activation.
    const UpdatePlan plan = Plan({Component("app/main", "2.0.0", files)}, {});
    Vorn::Update::Core::UpdateTransaction transaction(
        Vorn::Update::Core::UpdateLayout(root, data),
        std::shared_ptr<Vorn::Platform::IHttpClient>(Vorn::Platform::CreateHttpClient()));
    const auto prepared = transaction.PrepareAsync(&plan, "https://127.0.0.1:9/upload/", nullptr);
    transaction.Activate(prepared);
    WriteFile(data + "/vorn.env", "A=2");
    fs::remove(data + "/conversation-history.json");
    Vorn::Launcher::PhysicalLauncherFileSystem fileSystem;
    Vorn::Launcher::RecoveryRequiredStore::Write(root, data, prepared->TransactionId(), "2.0.0",
                                                 {"activation-failed"}, fileSystem);
  }
  ASSERT_NE(ReadFile(root + "/current.json"), previous);

  // The launch must roll back current.json and the user files, clear the marker and start the
  // application from app/main 1.0.0.
  const auto result = Launch();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  // The engine keeps its emptied backup directory; every user file is as it was.
  Snapshot after = TakeSnapshot(data);
  EXPECT_EQ(Under(after, "update-backups"), (Snapshot{{"update-backups", "<dir>"}}));
  after.erase("update-backups");
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile(root + "/current.json"), previous);
  EXPECT_FALSE(Vorn::Launcher::RecoveryRequiredStore::HasPending(root));
  const auto record = Record(Electron());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Arguments.at(0), root + "/app/main/1.0.0");
}

// Two markers fail with InvalidDataException and a marker that is not JSON fails with
// JsonException; every marker stays unchanged and no application starts.
TEST_F(LaunchEndToEnd, TwoMarkersOrOneThatIsNotJsonFailEveryLaunchAndStay) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> markers;
    std::string code;
  } cases[] = {
      {{{"a.json", ValidMarker("a", temp / "data")}, {"b.json", ValidMarker("b", temp / "data")}},
       "\"code\":\"InvalidDataException\",\"message\":\"Multiple interrupted updates require "
       "manual recovery.\""},
      {{{"a.json", "not json"}}, "\"code\":\"JsonException\""},
  };
  for (const auto& c : cases) {
    fs::remove_all(MarkerDirectory());
    for (const auto& [name, content] : c.markers) WriteMarker(name, content);
    const auto result = Launch();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find(c.code), std::string::npos) << result.output;
    for (const auto& [name, content] : c.markers) {
      EXPECT_EQ(ReadFile(MarkerDirectory() + "/" + name), content);
    }
  }
  EXPECT_FALSE(PathExists(Electron() + "/record"));
}

TEST_F(LaunchEndToEnd, ADeferredReplacementIsStartedOrReportedAndTheApplicationStartsEither) {
  // A copy of the fake application stands in as the new launcher and records how it was
  // started.
  const std::string launcherDirectory = root + "/launcher/1.0.0";
  const std::string source = launcherDirectory + "/Vorn.Launcher.exe";
  InstallFakeElectron(kFakeElectron, source);
  Vorn::Launcher::PhysicalLauncherFileSystem fileSystem;
  Vorn::Launcher::LauncherReplacement::Authorize(
      root, source, root + "/Vorn.Launcher.exe", TxId("tx-7"),
      Vorn::Launcher::LauncherReplacement::Hash(fileSystem.ReadAllBytes(source)), fileSystem,
      temp / "data", "2.0.0");
  Vorn::Launcher::LauncherReplacement::MarkRetry(root, TxId("tx-7"), "IOException", fileSystem);

  // The replacement runs the fake application, which records its own arguments in the launcher
  // directory; the application also starts.
  const auto result = Launch();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  const auto replacement = Record(launcherDirectory);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(
      replacement->Arguments,
      (std::vector<std::string>{"replace-launcher", "--target", root + "/Vorn.Launcher.exe",
                                "--wait-pid", replacement->Arguments.at(4), "--resume", "tx-7",
                                "--user-data", temp / "data", "--target-version", "2.0.0"}));
  // The launcher's process ID is not known in advance, so the argument is compared with itself
  // above and checked to be positive here.
  EXPECT_GT(std::stoi(replacement->Arguments.at(4)), 0);
  ASSERT_TRUE(Record(Electron()));

  // A source that cannot be executed is only reported.
  fs::remove(launcherDirectory + "/record");
  fs::remove(Electron() + "/record");
  ::chmod(source.c_str(), 0644);
  const auto deferred = Launch();
  EXPECT_EQ(deferred.exitCode, 0);
  EXPECT_EQ(deferred.output,
            "{\"event\":\"error\",\"component\":\"launcher\",\"code\":\"launcher-replacement-"
            "retry-deferred\",\"message\":\"The application will start; launcher replacement "
            "remains deferred.\"}\r\n");
  EXPECT_NE(Log().find("\tlauncher-replacement-retry\tcause=UnauthorizedAccessException\r\n"),
            std::string::npos)
      << Log();
  ASSERT_TRUE(Record(Electron()));
  EXPECT_FALSE(PathExists(launcherDirectory + "/record"));
}
