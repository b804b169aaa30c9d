// The launch command in this process, with a process runner that records what it starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "Support/SampleInstallation.h"
#include "Support/StringWriter.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/JsonLineReporter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::ComponentDictionary;

namespace {

// A process handle that reports itself exited at once; waiting, terminating and disposing do
// nothing, so the launch never blocks on what it starts.
class StartedProcess final : public ILauncherProcess {
 public:
  bool HasExited() override { return true; }
  void WaitForExitAsync(const Vorn::Platform::CancellationToken&) override {}
  void Dispose() override {}
  void TerminateAsync(const Vorn::Platform::CancellationToken&) override {}
};

// Keeps every ProcessLaunch in start order so tests can check FileName and Arguments; Track
// ignores the process ID it is given.
class RecordingRunner final : public IProcessRunner {
 public:
  std::unique_ptr<ILauncherProcess> Start(const ProcessLaunch& launch) override {
    started.push_back(launch);
    return std::make_unique<StartedProcess>();
  }
  std::shared_ptr<ITrackedProcess> Track(std::int32_t) override {
    return std::make_shared<StartedProcess>();
  }
  std::vector<ProcessLaunch> started;
};

// Joins event name and detail with "|", so tests compare whole lines such as
// "error|FileNotFoundException".
class RecordingLog final : public ILauncherLog {
 public:
  void Write(std::string_view eventName, std::string_view detail) override {
    lines.push_back(std::string(eventName) + "|" + std::string(detail));
  }
  std::vector<std::string> lines;
};

// Lays out an installation with a 2.0.0 launcher executable and activates the runtime, app and
// launcher components. The services are the physical file system, the recording runner, a JSON
// reporter writing into out and the recording log. The process ID is fixed at 4242, which shows up
// as the --wait-pid argument. The live process provider counts its calls and returns an empty set,
// so no candidate counts as running, and snapshots tells how often a process list was taken.
class LaunchCommandTest : public ::testing::Test {
 protected:
  LaunchCommandTest() {
    MakeDirectories(root + "/launcher/2.0.0");
    WriteFile(root + "/launcher/2.0.0/Vorn.Launcher.exe", "new launcher");
    ActivateComponents(root, {{"runtime/electron", "runtime/electron/1.0.0"},
                              {"app/main", "app/main/1.0.0"},
                              {"launcher", "launcher/2.0.0"}});
    services->FileSystem = fileSystem;
    services->ProcessRunner = runner;
    services->Reporter = std::make_shared<JsonLineReporter>(out);
    services->Log = log;
    services->ProcessId = 4242;
    services->LiveProcessPathsProvider = [this] {
      ++snapshots;
      return LiveProcessPathSet{};
    };
  }

  // A new LauncherApplication on each call over the same services, so files and recorders carry
  // over between launches in one test; returns the exit code.
  int Launch() {
    LauncherApplication application(services);
    return application.RunAsync(LaunchArguments(root), Vorn::Platform::CancellationToken::None());
  }

  // Authorizes replacing root/Vorn.Launcher.exe with the 2.0.0 launcher under tx-1, using the hash
  // of the source's current bytes. With no user data or target version, the expected
  // replace-launcher arguments end after "--resume tx-1". MarkRetry then leaves the replacement
  // pending for the next launch.
  void AuthorizeReplacement() {
    const std::string source = root + "/launcher/2.0.0/Vorn.Launcher.exe";
    LauncherReplacement::Authorize(root, source, root + "/Vorn.Launcher.exe", TxId("tx-1"),
                                   LauncherReplacement::Hash(fileSystem->ReadAllBytes(source)),
                                   *fileSystem, std::nullopt, std::nullopt);
    LauncherReplacement::MarkRetry(root, TxId("tx-1"), "IOException", *fileSystem);
  }

  // temp is declared before root because root is built from it and members are initialized in
  // declaration order.
  TempDirectory temp;
  std::string root = temp / "install";
  std::shared_ptr<PhysicalLauncherFileSystem> fileSystem =
      std::make_shared<PhysicalLauncherFileSystem>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<LauncherServices> services = std::make_shared<LauncherServices>();
  Vorn::Testing::StringWriter out;
  int snapshots = 0;
};

}  // namespace

// The replacement starts first and waits on this launcher's process ID; nothing is reported or
// logged.
TEST_F(LaunchCommandTest, StartsThePendingReplacementBeforeTheApplication) {
  AuthorizeReplacement();
  EXPECT_EQ(Launch(), 0);
  ASSERT_EQ(runner->started.size(), 2u);
  EXPECT_EQ(runner->started[0].FileName, root + "/launcher/2.0.0/Vorn.Launcher.exe");
  EXPECT_EQ(runner->started[0].Arguments,
            (std::vector<std::string>{"replace-launcher", "--target", root + "/Vorn.Launcher.exe",
                                      "--wait-pid", "4242", "--resume", "tx-1"}));
  EXPECT_EQ(runner->started[1].FileName, root + "/runtime/electron/1.0.0/electron.exe");
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(log->lines.empty());
  // Without a recovery marker no process list is taken.
  EXPECT_EQ(snapshots, 0);
}

TEST_F(LaunchCommandTest, ARetryThatFailsIsReportedAndTheApplicationStillStarts) {
  AuthorizeReplacement();
  // A retry marked for tx-2 against the tx-1 authorization; the launch logs its cause as
  // InvalidDataException, reports it as deferred, starts only the application and still exits 0.
  LauncherReplacement::MarkRetry(root, TxId("tx-2"), "IOException", *fileSystem);
  EXPECT_EQ(Launch(), 0);
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].FileName, root + "/runtime/electron/1.0.0/electron.exe");
  EXPECT_EQ(log->lines, std::vector<std::string>{"launcher-replacement-retry|cause="
                                                 "InvalidDataException"});
  EXPECT_EQ(out.Text(),
            "{\"event\":\"error\",\"component\":\"launcher\",\"code\":\"launcher-replacement-"
            "retry-deferred\",\"message\":\"The application will start; launcher replacement "
            "remains deferred.\"}\r\n");
}

// A marker with no causes is recovered: one process list is taken, the marker is removed, and the
// application starts with the app/main root first and a health file under update/health, which is
// created, last.
TEST_F(LaunchCommandTest, AMarkerIsRecoveredBeforeTheStartAndTheProcessListIsTakenForIt) {
  MakeDirectories(root + "/update/recovery-required");
  WriteFile(root + "/update/recovery-required/tx-3.json",
            "{\"transactionId\":\"tx-3\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"" +
                temp / "data" + "\",\"causes\":[]}");
  EXPECT_EQ(Launch(), 0);
  EXPECT_EQ(snapshots, 1);
  EXPECT_FALSE(PathExists(root + "/update/recovery-required/tx-3.json"));
  ASSERT_EQ(runner->started.size(), 1u);
  const auto& arguments = runner->started[0].Arguments;
  ASSERT_EQ(arguments.size(), 5u);
  EXPECT_EQ(arguments[0], root + "/app/main/1.0.0");
  EXPECT_TRUE(arguments[4].starts_with(root + "/update/health/launch-")) << arguments[4];
  EXPECT_TRUE(PathExists(root + "/update/health"));
  EXPECT_EQ(out.Text(), "");
}

TEST_F(LaunchCommandTest, TheColdRecoveryRemovesTheLaunchersTemporariesOfBothDocuments) {
  // The temporaries carry a 32-digit hex suffix beside the user data session document and the
  // install state document.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string data = temp / "data";
  MakeDirectories(data);
  MakeDirectories(root + "/update");
  const std::string session = data + "/.update-session.json." + hex + ".tmp";
  const std::string state = root + "/update/.install-state.json." + hex + ".tmp";
  WriteFile(session, "cut short");
  WriteFile(state, "cut short");

  // A plain launch does not look for them.
  EXPECT_EQ(Launch(), 0);
  EXPECT_TRUE(PathExists(session));
  EXPECT_TRUE(PathExists(state));

  // The marker names the user data whose document the killed update was writing.
  MakeDirectories(root + "/update/recovery-required");
  WriteFile(root + "/update/recovery-required/tx-4.json",
            "{\"transactionId\":\"tx-4\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"" + data +
                "\",\"causes\":[\"activation:interrupted\"]}");
  // Now the marker's userDataRoot names that data directory, and recovery removes both temporaries
  // without logging anything.
  EXPECT_EQ(Launch(), 0);
  EXPECT_FALSE(PathExists(root + "/update/recovery-required/tx-4.json"));
  EXPECT_FALSE(PathExists(session));
  EXPECT_FALSE(PathExists(state));
  EXPECT_TRUE(log->lines.empty());
}

// Without current.json nothing is started, the exit code is 1 and only the exception type is
// logged.
TEST_F(LaunchCommandTest, AnInstallationWithoutCurrentJsonStartsNothing) {
  std::filesystem::remove(root + "/current.json");
  EXPECT_EQ(Launch(), 1);
  EXPECT_TRUE(runner->started.empty());
  EXPECT_EQ(log->lines, std::vector<std::string>{"error|FileNotFoundException"});
}

// current is the component map left standing after the engine's recovery, and it decides the fate
// of tx-3's launcher hand-off. If the commit stood, the replacement starts before the application,
// the authorization stays and the retry file records the interrupted hand-off. After a rollback to
// launcher 1.0.0, or with no authorization, only the application starts. An unreadable
// authorization fails the launch with exit 1 and leaves both files in place.
TEST_F(LaunchCommandTest, AColdRecoverySettlesTheHandOffOfItsTransactionBeforeTheRetryRuns) {
  const std::string source = root + "/launcher/2.0.0/Vorn.Launcher.exe";
  const std::string marker = root + "/update/recovery-required/tx-3.json";
  const std::string authorization = root + "/update/launcher-replacement/tx-3.json";
  const std::string electron = root + "/runtime/electron/1.0.0/electron.exe";
  struct Case {
    std::string name;
    // What "current.json" names once the engine has recovered the transaction.
    ComponentDictionary current;
    std::string authorizationContent;  // "" for none
    int exitCode;
    // What the launch starts, by file name.
    std::vector<std::string> started;
    bool markerLeft;
    bool authorizationLeft;
  } cases[] = {
      {"the commit stood",
       {{"launcher", "launcher/2.0.0"}},
       "(authorized)",
       0,
       {source, electron},
       false,
       true},
      {"the transaction was rolled back",
       {{"launcher", "launcher/1.0.0"}},
       "(authorized)",
       0,
       {electron},
       false,
       false},
      {"no hand-off was authorized",
       {{"launcher", "launcher/2.0.0"}},
       "",
       0,
       {electron},
       false,
       false},
      {"the authorization cannot be read",
       {{"launcher", "launcher/2.0.0"}},
       "null",
       1,
       {},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty update directory and cleared recorders; launcher/1.0.0 exists
    // so that the rolled-back map names a real directory.
    std::filesystem::remove_all(root + "/update");
    runner->started.clear();
    log->lines.clear();
    MakeDirectories(root + "/launcher/1.0.0");
    ComponentDictionary current = c.current;
    current.Set("runtime/electron", "runtime/electron/1.0.0");
    current.Set("app/main", "app/main/1.0.0");
    ActivateComponents(root, {{"runtime/electron", "runtime/electron/1.0.0"},
                              {"app/main", "app/main/1.0.0"},
                              {"launcher", "launcher/2.0.0"}});
    // Authorize runs while launcher 2.0.0 is active; the case's own map is activated only
    // afterwards.
    if (c.authorizationContent == "(authorized)") {
      LauncherReplacement::Authorize(root, source, root + "/Vorn.Launcher.exe", TxId("tx-3"),
                                     LauncherReplacement::Hash(fileSystem->ReadAllBytes(source)),
                                     *fileSystem, temp / "data", "2.0.0");
    } else if (!c.authorizationContent.empty()) {
      MakeDirectories(root + "/update/launcher-replacement");
      WriteFile(authorization, c.authorizationContent);
    }
    // The engine's recovery is what decides which map stands.
    ActivateComponents(root, std::move(current));
    MakeDirectories(root + "/update/recovery-required");
    WriteFile(marker,
              "{\"transactionId\":\"tx-3\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"" +
                  temp / "data" + "\",\"causes\":[\"activation:interrupted\"]}");

    EXPECT_EQ(Launch(), c.exitCode);
    std::vector<std::string> started;
    for (const auto& launch : runner->started) started.push_back(launch.FileName);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(PathExists(marker), c.markerLeft);
    EXPECT_EQ(PathExists(authorization), c.authorizationLeft);
    // Only the case whose commit stood starts two processes; its hand-off also passes the user
    // data root and target version 2.0.0.
    if (c.started.size() == 2) {
      EXPECT_EQ(
          runner->started[0].Arguments,
          (std::vector<std::string>{"replace-launcher", "--target", root + "/Vorn.Launcher.exe",
                                    "--wait-pid", "4242", "--resume", "tx-3", "--user-data",
                                    temp / "data", "--target-version", "2.0.0"}));
      EXPECT_NE(ReadFile(root + "/update/launcher-replacement/tx-3.retry.json")
                    .find("launcher-hand-off-interrupted"),
                std::string::npos);
    }
  }
}
