// The "update" command in process: a scripted session, document writer, health supervisor
// and processes around the real flow, on a real install root in a temporary directory.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/IHealthSupervisor.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/ILauncherUpdateSession.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/IUpdateReporter.h"
#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Launcher/UpdateAlreadyRunningException.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

using namespace Vorn::Launcher;
using namespace std::chrono_literals;
using Vorn::Platform::CancellationToken;
using namespace Vorn::Testing;
using Vorn::Update::Core::UpdateProgress;

namespace {

// A 32-character hex transaction id. It names the candidate's health file, the recovery marker,
// the authorization and the retry marker.
constexpr const char* kTransaction = "0123456789abcdef0123456789abcdef";
// The version the scripted session offers; RecordingWriter flags any other version in its log
// line.
constexpr const char* kVersion = "1.5.0";

// Every call that the flow makes on its collaborators, in order, in one list.
using CallLog = std::vector<std::string>;

// Builds a step hook that throws IOException with the given message. The exception type then shows
// up as the cause in events and log lines.
std::function<void()> Throws(std::string message) {
  return [message] { throw Vorn::Platform::IOException(message); };
}

// Scripted update session. Prepare reports fixed status and progress and returns check. Each other
// step appends its name to the shared call log, then runs its optional hook, which may throw to
// fail that step.
class ScriptedSession final : public ILauncherUpdateSession {
 public:
  explicit ScriptedSession(CallLog& calls) : calls_(calls) {}

  UpdateCheck PrepareAsync(Vorn::Update::Core::IProgressSink<UpdateProgress>& progress,
                           Vorn::Update::Core::IProgressSink<std::string>& status,
                           const CancellationToken&) override {
    calls_.push_back("prepare");
    status.Report("verifying-signature");
    // An unknown status: the expected events hold only verifying-signature, so this one must not
    // become an event.
    status.Report("something-else");
    // A downloading report becomes a progress event with byte counts.
    progress.Report(UpdateProgress{"downloading", "app/main", 10, 20, kVersion});
    // An assembling report becomes a preparing event without byte counts, as
    // kEventsUpToHealthChecking shows.
    progress.Report(UpdateProgress{"assembling", "app/main", 0, 0, kVersion});
    return check;
  }
  void Activate() override { Step("activate", onActivate); }
  void Commit() override { Step("commit", onCommit); }
  void FinalizeInstallStateAsync(const CancellationToken&) override {
    Step("finalize", onFinalize);
  }
  void Rollback() override { Step("rollback", onRollback); }
  void Reject(std::string_view version) override {
    Step("reject " + std::string(version), onReject);
  }
  std::optional<LauncherReplacementPlan> GetLauncherReplacement(
      std::string_view launcherPath) override {
    // The launcher path the flow asks about is logged, so tests can check it is the installed
    // entry point.
    calls_.push_back("replacement " + std::string(launcherPath));
    return plan;
  }

  // By default an available 1.5.0 of 4096 bytes with a transaction id, so a run goes on to
  // activation.
  UpdateCheck check{UpdateCheckState::Available, kVersion, 4096, TxId(kTransaction)};
  // No replacement plan by default, so a healthy run binds completion to the launcher itself.
  std::optional<LauncherReplacementPlan> plan;
  std::function<void()> onActivate, onCommit, onFinalize, onRollback, onReject;

 private:
  // The step is logged before its hook runs, so a step that throws still appears in the call log.
  void Step(const std::string& name, const std::function<void()>& action) {
    calls_.push_back(name);
    if (action) action();
  }
  CallLog& calls_;
};

// Records each session-document call in the call log with the owner name and, for
// PrepareCompletion, the transaction id. Hooks let a test make any of the three calls fail.
class RecordingWriter final : public IUpdateSessionStateWriter {
 public:
  explicit RecordingWriter(CallLog& calls) : calls_(calls) {}
  void PrepareCompletion(std::string_view userData, std::string_view version,
                         UpdateCompletionOwner owner, const TransactionId& transactionId) override {
    Step("prepare-completion " + Owner(owner) + " " + transactionId.Text() +
             Common(userData, version),
         onPrepare);
  }
  void Complete(std::string_view userData, std::string_view version,
                UpdateCompletionOwner owner) override {
    Step("complete " + Owner(owner) + Common(userData, version), onComplete);
  }
  void Fail(std::string_view userData, std::string_view version, std::string_view code) override {
    Step("fail " + std::string(code) + Common(userData, version), onFail);
  }
  std::function<void()> onPrepare, onComplete, onFail;
  std::string expectedUserData;

 private:
  static std::string Owner(UpdateCompletionOwner owner) {
    return owner == UpdateCompletionOwner::Launcher ? "launcher" : "replacement";
  }
  std::string Common(std::string_view userData, std::string_view version) const {
    // Only a wrong user-data root or version shows up in the log line.
    std::string extra;
    // For example a call with the run's user-data root and 1.5.0 logs just complete launcher.
    if (userData != expectedUserData) extra += " user-data=" + std::string(userData);
    if (version != kVersion) extra += " version=" + std::string(version);
    return extra;
  }
  void Step(const std::string& name, const std::function<void()>& action) {
    calls_.push_back(name);
    if (action) action();
  }
  CallLog& calls_;
};

// A process that ends when told to, or never.
class ScriptedProcess final : public ILauncherProcess {
 public:
  // What TerminateAsync does: end the process, leave it running, or block until the caller's
  // cancellation ends a one-hour delay.
  enum class OnTerminate { Ends, KeepsRunning, WaitsOutItsDeadline };

  ScriptedProcess(CallLog& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  bool HasExited() override { return exited; }
  // Waiting always ends the scripted process at once and is logged with its name.
  void WaitForExitAsync(const CancellationToken&) override {
    calls_.push_back("wait " + name_);
    exited = true;
  }
  // Dispose only logs, so the call log shows which handles the flow released and in what order.
  void Dispose() override { calls_.push_back("dispose " + name_); }
  void TerminateAsync(const CancellationToken& cancellation) override {
    calls_.push_back("terminate " + name_);
    switch (onTerminate) {
      case OnTerminate::Ends:
        exited = true;
        return;
      case OnTerminate::KeepsRunning:
        return;
      case OnTerminate::WaitsOutItsDeadline:
        // SIGKILL cannot be ignored by a real process; this one ignores it until the
        // caller's deadline ends the wait.
        Vorn::Platform::Delay(1h, cancellation);
        return;
    }
  }

  bool exited = false;
  OnTerminate onTerminate = OnTerminate::Ends;

 private:
  CallLog& calls_;
  std::string name_;
};

// Logs each start by index and keeps its launch. Start 0 is the candidate; its termination
// behaviour and exit state at start come from fields set before the run.
class RecordingRunner final : public IProcessRunner {
 public:
  explicit RecordingRunner(CallLog& calls) : calls_(calls) {}
  std::unique_ptr<ILauncherProcess> Start(const ProcessLaunch& launch) override {
    calls_.push_back("start " + std::to_string(launches.size()));
    launches.push_back(launch);
    // onStart runs after the launch is recorded but before any process exists, so a hook that
    // throws makes that start fail.
    if (onStart) onStart(launches.size() - 1);
    auto process =
        std::make_unique<ScriptedProcess>(calls_, "started-" + std::to_string(launches.size() - 1));
    // Only the first start takes the scripted termination. Later starts, such as the previous
    // application or the new launcher, end when terminated.
    if (launches.size() == 1) {
      process->onTerminate = candidateTermination;
      process->exited = candidateExitedAtStart;
      candidate = process.get();
    }
    return process;
  }
  // Every tracked id gives a fresh running process named application; the flow tracks the wait pid
  // 77 this way.
  std::shared_ptr<ITrackedProcess> Track(std::int32_t processId) override {
    calls_.push_back("track " + std::to_string(processId));
    return std::make_shared<ScriptedProcess>(calls_, "application");
  }

  std::vector<ProcessLaunch> launches;
  std::function<void(std::size_t)> onStart;
  ScriptedProcess::OnTerminate candidateTermination = ScriptedProcess::OnTerminate::Ends;
  bool candidateExitedAtStart = false;
  ScriptedProcess* candidate = nullptr;

 private:
  CallLog& calls_;
};

class ScriptedHealth final : public IHealthSupervisor {
 public:
  explicit ScriptedHealth(CallLog& calls) : calls_(calls) {}
  HealthResult WaitAsync(ILauncherProcess& process, std::string_view healthPath,
                         std::string_view token, std::chrono::steady_clock::duration timeout,
                         const CancellationToken&) override {
    // The timeout is logged in whole seconds, so a 30-second supervision appears as health 30s.
    calls_.push_back(
        "health " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s");
    // The health path and token are kept so a test can compare them with the candidate's
    // arguments.
    seenPath = healthPath;
    seenToken = token;
    // ProcessExited also marks the scripted process as exited. The failure cases expect no
    // terminate call on a candidate that has already exited.
    if (result == HealthResult::ProcessExited) {
      if (auto* scripted = dynamic_cast<ScriptedProcess*>(&process)) scripted->exited = true;
    }
    return result;
  }
  HealthResult result = HealthResult::Healthy;
  std::string seenPath, seenToken;

 private:
  CallLog& calls_;
};

class RecordingReporter final : public IUpdateReporter {
 public:
  void Report(const LauncherEvent& value) override { events.push_back(value); }
  std::vector<LauncherEvent> events;
};

class RecordingLog final : public ILauncherLog {
 public:
  // Lines are event name and detail joined by a bar, for example
  // rollback|version=1.5.0;cleanup=activation:IOException.
  void Write(std::string_view eventName, std::string_view detail) override {
    lines.push_back(std::string(eventName) + "|" + std::string(detail));
  }
  std::vector<std::string> lines;
};

// The launcher file system with chosen operations failing for paths that hold a text.
class FaultyFileSystem final : public ILauncherFileSystem {
 public:
  bool FileExists(std::string_view path) override { return real_.FileExists(path); }
  std::vector<std::uint8_t> ReadAllBytes(std::string_view path) override {
    return real_.ReadAllBytes(path);
  }
  void CreateDirectory(std::string_view path) override { real_.CreateDirectory(path); }
  void CopyFile(std::string_view source, std::string_view destination) override {
    real_.CopyFile(source, destination);
  }
  void MoveFile(std::string_view source, std::string_view destination) override {
    real_.MoveFile(source, destination);
  }
  void DeleteFile(std::string_view path) override {
    if (Matches(failDeleteOf, path)) throw Vorn::Platform::IOException("The delete failed.");
    real_.DeleteFile(path);
  }
  void WriteAllBytesAtomic(std::string_view path, std::span<const std::uint8_t> bytes) override {
    if (Matches(failWriteOf, path)) {
      throw Vorn::Platform::UnauthorizedAccessException("The write was denied.");
    }
    real_.WriteAllBytesAtomic(path, bytes);
  }
  std::string failDeleteOf, failWriteOf;

 private:
  // An empty pattern matches nothing, so by default every call reaches the physical file system.
  static bool Matches(const std::string& part, std::string_view path) {
    return !part.empty() && path.find(part) != std::string_view::npos;
  }
  PhysicalLauncherFileSystem real_;
};

// Flattens an event into its name and each field that is set, in a fixed order. For example:
// progress version=1.5.0 component=app/main bytesCompleted=10 bytesTotal=20.
std::string Detail(const LauncherEvent& e) {
  std::string text = e.Event;
  const auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value) text += std::string(" ") + name + "=" + *value;
  };
  add("version", e.Version);
  add("component", e.Component);
  add("path", e.Path);
  if (e.BytesCompleted) text += " bytesCompleted=" + std::to_string(*e.BytesCompleted);
  if (e.BytesTotal) text += " bytesTotal=" + std::to_string(*e.BytesTotal);
  add("code", e.Code);
  add("message", e.Message);
  return text;
}

// One update run on a fresh install root whose "current.json" can start the application.
struct UpdateRun {
  TempDirectory temp;
  std::string installRoot = temp / "install";
  // The user-data path holds a space, so splitting it anywhere would show in the launch and writer
  // checks.
  std::string userData = temp / "user data";
  CallLog calls;
  // pendingSession owns the session until the factory hands it to the flow. session keeps a raw
  // pointer for scripting it before and during the run.
  std::shared_ptr<ScriptedSession> sessionOwner;
  ScriptedSession* session;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>(calls);
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>(calls);
  std::shared_ptr<ScriptedHealth> health = std::make_shared<ScriptedHealth>(calls);
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<FaultyFileSystem> fileSystem = std::make_shared<FaultyFileSystem>();
  // Every service the application uses is replaced by a recorder or a scripted double below.
  std::shared_ptr<LauncherServices> services = std::make_shared<LauncherServices>();
  UpdateArguments arguments;
  int tokens = 0;

  // Activates electron 30.0.1, app 1.4.0 and launcher 1.4.0, so current.json can start the
  // application. Then wires the services and fills the arguments the factory compares against.
  UpdateRun() {
    ActivateComponents(installRoot, {{"runtime/electron", "runtime/electron/30.0.1"},
                                     {"app/main", "app/main/1.4.0"},
                                     {"launcher", "launcher/1.4.0"}});
    auto owned = std::make_unique<ScriptedSession>(calls);
    session = owned.get();
    pendingSession = std::move(owned);
    // The writer logs a user-data root only when it differs from this one.
    writer->expectedUserData = userData;
    services->ProcessRunner = runner;
    services->FileSystem = fileSystem;
    services->Reporter = reporter;
    services->Log = log;
    services->HealthSupervisor = health;
    services->SessionStateWriter = writer;
    services->LauncherPath = installRoot + "/Vorn.Launcher.exe";
    // The id of this launcher process, passed to the new launcher as --wait-pid.
    services->ProcessId = 4242;
    // A short termination timeout keeps the case that waits out its deadline fast.
    services->CandidateTerminationTimeout = 20ms;
    // Tokens count up from token-1, so the candidate, started first, gets token-1.
    services->TokenFactory = [this] { return "token-" + std::to_string(++tokens); };
    // Logs whether it got the run's own arguments, then moves the session out; it can hand the
    // session over only once.
    services->UpdateSessionFactory = [this](const UpdateArguments& given) {
      calls.push_back(given == arguments ? "session" : "session for other arguments");
      return std::move(pendingSession);
    };
    arguments.InstallRoot = installRoot;
    arguments.UserData = userData;
    // The running application to wait for, tracked first and logged as track 77.
    arguments.WaitPid = 77;
    // The version reported in errors raised before any update is prepared.
    arguments.CurrentVersion = "1.4.0";
  }

  int Run() {
    LauncherApplication application(services);
    return application.RunAsync(arguments, CancellationToken::None());
  }

  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const auto& e : reporter->events) events.push_back(Detail(e));
    return events;
  }
  // The recovery marker path for the run's transaction, as the flow computes it.
  std::string MarkerPath() const {
    return RecoveryRequiredStore::GetMarkerPath(installRoot, TxId(kTransaction));
  }
  // Health files live under update/health in the install root, named by an id plus .json.
  std::string HealthPath(const std::string& id) const {
    return installRoot + "/update/health/" + id + ".json";
  }

  std::unique_ptr<ILauncherUpdateSession> pendingSession;
};

// The events every run that reaches health supervision reports first, in this order.
const std::vector<std::string> kEventsUpToHealthChecking = {
    "checking",
    "verifying-signature",
    "progress version=1.5.0 component=app/main bytesCompleted=10 bytesTotal=20",
    "preparing version=1.5.0 component=app/main",
    "available version=1.5.0 bytesTotal=4096",
    "ready-to-restart version=1.5.0",
    "activating version=1.5.0",
    "restarting version=1.5.0",
    "health-checking version=1.5.0",
};

// Copies head and appends tail, so the shared prefix can be reused.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

namespace {

// Reads the recovery marker if there is one and checks its transaction, version and user-data
// root.
std::optional<std::vector<std::string>> MarkerCauses(const UpdateRun& run) {
  if (!PathExists(run.MarkerPath())) return std::nullopt;
  const std::string bytes = ReadFile(run.MarkerPath());
  const auto document = RecoveryRequiredStore::Parse(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(document.TransactionId, kTransaction);
  EXPECT_EQ(document.ProductVersion, kVersion);
  EXPECT_EQ(document.UserDataRoot, run.userData);
  // A marker without causes gives (no causes), so it is told apart from having no marker at all.
  return document.Causes.value_or(std::vector<std::string>{"(no causes)"});
}

bool Called(const UpdateRun& run, const std::string& call) {
  return std::find(run.calls.begin(), run.calls.end(), call) != run.calls.end();
}

// A release that carries a new launcher: its executable in the active "launcher" version.
LauncherReplacementPlan StageNewLauncher(UpdateRun& run) {
  const std::string source = run.installRoot + "/launcher/1.4.0/Vorn.Launcher.exe";
  Vorn::Testing::MakeDirectories(run.installRoot + "/launcher/1.4.0");
  WriteFile(source, "new launcher");
  // The plan's hash is taken over the same bytes that were written to the source. It matches the
  // staged file unless a test replaces Sha256.
  const std::string bytes = "new launcher";
  // The target is the installed entry point, and the transaction is the run's own.
  return LauncherReplacementPlan{
      source, run.installRoot + "/Vorn.Launcher.exe", TxId(kTransaction),
      LauncherReplacement::Hash(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

std::string AuthorizationPath(const UpdateRun& run) {
  return LauncherReplacement::GetAuthorizationPath(run.installRoot, TxId(kTransaction));
}
std::string RetryPath(const UpdateRun& run) {
  return LauncherReplacement::GetRetryPath(run.installRoot, TxId(kTransaction));
}

}  // namespace

TEST(UpdateCommand, AHealthyCandidateIsCommittedAndTheSessionCompleted) {
  UpdateRun run;
  std::optional<std::vector<std::string>> markerWhileActivating;
  // Captured during activation, to see the marker the flow writes before activating.
  run.session->onActivate = [&] { markerWhileActivating = MarkerCauses(run); };

  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.Events(), With(kEventsUpToHealthChecking, {"healthy version=1.5.0"}));
  // The flow waits for the old application, activates, starts and supervises the candidate for 30
  // seconds, and asks about a replacement. It then binds completion to the launcher, commits,
  // finalizes and completes, and finally releases the candidate and the tracked application.
  EXPECT_EQ(run.calls,
            (CallLog{"track 77", "session", "prepare", "wait application", "activate", "start 0",
                     "health 30s", "replacement " + run.installRoot + "/Vorn.Launcher.exe",
                     std::string("prepare-completion launcher ") + kTransaction, "commit",
                     "finalize", "complete launcher", "dispose started-0", "dispose application"}));
  // A launcher killed during activation leaves a marker that makes the next launch recover;
  // once the update is done it is gone.
  EXPECT_EQ(markerWhileActivating, (std::vector<std::string>{"activation:interrupted"}));
  EXPECT_FALSE(PathExists(run.MarkerPath()));
  // A healthy run writes no log line.
  EXPECT_TRUE(run.log->lines.empty());

  ASSERT_EQ(run.runner->launches.size(), 1u);
  const ProcessLaunch& candidate = run.runner->launches[0];
  EXPECT_EQ(candidate.FileName, run.installRoot + "/runtime/electron/30.0.1/electron.exe");
  // The candidate gets the active app directory, its launch token, the transaction's health file
  // and the transaction id.
  EXPECT_EQ(candidate.Arguments,
            (std::vector<std::string>{run.installRoot + "/app/main/1.4.0", "--vorn-launch-token",
                                      "token-1", "--vorn-health-file", run.HealthPath(kTransaction),
                                      "--vorn-update-transaction", kTransaction}));
  // The user-data root reaches the candidate through VORN_USER_DATA.
  EXPECT_EQ(candidate.Environment.at("VORN_USER_DATA"), run.userData);
  EXPECT_EQ(run.health->seenPath, run.HealthPath(kTransaction));
  EXPECT_EQ(run.health->seenToken, "token-1");
}

TEST(UpdateCommand, AStaleHealthFileOfTheTransactionIsDeletedBeforeTheCandidateStarts) {
  UpdateRun run;
  Vorn::Testing::MakeDirectories(run.installRoot + "/update/health");
  // A leftover health file with the same token the candidate will get.
  WriteFile(run.HealthPath(kTransaction), "token-1");
  bool staleSeen = true;
  // Checked at the moment the candidate starts, so deleting it later would not pass.
  run.runner->onStart = [&](std::size_t) { staleSeen = PathExists(run.HealthPath(kTransaction)); };
  EXPECT_EQ(run.Run(), 0);
  EXPECT_FALSE(staleSeen);
}

TEST(UpdateCommand, EndsWithoutWaitingForTheApplicationWhenNothingIsToBeActivated) {
  struct Case {
    const char* name;
    UpdateCheck check;
    int exitCode;
    std::string lastEvent;
  } cases[] = {
      {"up to date",
       {UpdateCheckState::UpToDate, kVersion, 0, std::nullopt},
       0,
       "up-to-date version=1.5.0"},
      {"rejected",
       {UpdateCheckState::Rejected, kVersion, 0, std::nullopt},
       1,
       "error version=1.5.0 code=version-rejected message=This version was rejected after a "
       "failed local activation."},
      {"no transaction",
       {UpdateCheckState::Available, kVersion, 10, std::nullopt},
       1,
       "error code=InvalidDataException message=The prepared update has no transaction ID."},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    // Each case replaces the default available check.
    run.session->check = c.check;
    EXPECT_EQ(run.Run(), c.exitCode) << c.name;
    EXPECT_EQ(run.Events(),
              (std::vector<std::string>{
                  "checking", "verifying-signature",
                  "progress version=1.5.0 component=app/main bytesCompleted=10 bytesTotal=20",
                  "preparing version=1.5.0 component=app/main", c.lastEvent}))
        << c.name;
    // Nothing is activated: the application is not waited for and nothing is started. Only its
    // tracked handle is released.
    EXPECT_EQ(run.calls, (CallLog{"track 77", "session", "prepare", "dispose application"}))
        << c.name;
    // No marker is written when activation never begins.
    EXPECT_FALSE(PathExists(run.MarkerPath())) << c.name;
  }
}

TEST(UpdateCommand, RefusesToStartWhileTheLeaseIsHeldOrARecoveryIsPending) {
  UpdateRun busy;
  // A lease factory that throws stands for another update holding the lock.
  busy.services->LeaseFactory = [](const std::string&) -> UpdateLease {
    throw UpdateAlreadyRunningException(
        std::make_exception_ptr(Vorn::Platform::IOException("The lock is held.")));
  };
  // The error carries the current version 1.4.0, because nothing has been prepared yet.
  EXPECT_EQ(busy.Run(), 1);
  EXPECT_EQ(busy.Events(),
            (std::vector<std::string>{"error version=1.4.0 code=update-in-progress message=Another "
                                      "Vorn update is already running for this installation."}));
  EXPECT_EQ(busy.log->lines, (std::vector<std::string>{"update-lock|busy"}));
  // The lease is checked before even the application is tracked.
  EXPECT_TRUE(busy.calls.empty());

  UpdateRun pending;
  // A marker of an earlier transaction blocks a new update.
  RecoveryRequiredStore::Write(pending.installRoot, pending.userData, TxId("earlier"), "1.3.0", {},
                               *pending.fileSystem);
  EXPECT_EQ(pending.Run(), 1);
  EXPECT_EQ(pending.Events(),
            (std::vector<std::string>{"error version=1.4.0 code=recovery-required message=A cold "
                                      "recovery must complete before another update can start."}));
  EXPECT_TRUE(pending.calls.empty());
  // Unlike the busy lease, a pending recovery writes no log line.
  EXPECT_TRUE(pending.log->lines.empty());
}

TEST(UpdateCommand, AMarkerThatCannotBeWrittenStopsTheRunBeforeActivation) {
  UpdateRun run;
  // Only writes under the recovery-required directory fail, so the marker due before activation
  // cannot be written.
  run.fileSystem->failWriteOf = "/recovery-required/";
  EXPECT_EQ(run.Run(), 1);
  EXPECT_EQ(run.Events().back(),
            "error code=UnauthorizedAccessException message=The write was denied.");
  // The error comes straight after ready-to-restart, so no activating event is reported.
  EXPECT_EQ(run.Events()[run.Events().size() - 2], "ready-to-restart version=1.5.0");
  EXPECT_FALSE(Called(run, "activate"));
  // Neither activation nor the candidate is started.
  EXPECT_TRUE(run.runner->launches.empty());
  EXPECT_EQ(run.log->lines, (std::vector<std::string>{"error|UnauthorizedAccessException"}));
}

TEST(UpdateCommand, AFailureBeforeTheCommitIsCleanedUpRolledBackAndRejected) {
  using OnTerminate = ScriptedProcess::OnTerminate;
  const std::string restored = "The update failed and the previous component map was restored.";
  const std::string running =
      "The update candidate is still running; rollback was deferred to protect user data.";
  const std::string recovery =
      "The update failed and automatic recovery is required before the previous app can start.";
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> setUp;
    std::string cleanup;
    std::string code;
    std::string message;
    // Whether the candidate was told to terminate.
    bool terminated;
    // Never while the candidate may still run.
    bool rollbackAttempted;
    // Whether the previous application was started again after the failure.
    bool previousStarted;
    // The marker left afterwards: absent when none.
    std::optional<std::vector<std::string>> marker;
  } cases[] = {
      {"activation fails before any process starts",
       [](UpdateRun& r) { r.session->onActivate = Throws("The move failed."); },
       "activation:IOException", "activation-failed", restored, false, true, true, std::nullopt},
      {"the candidate exits before its token",
       [](UpdateRun& r) { r.health->result = HealthResult::ProcessExited; },
       "activation:LauncherHealthException", "activation-failed", restored, false, true, true,
       std::nullopt},
      {"the candidate times out and is ended",
       [](UpdateRun& r) { r.health->result = HealthResult::TimedOut; },
       "activation:LauncherHealthException", "activation-failed", restored, true, true, true,
       std::nullopt},
      {"the candidate still runs after its termination",
       [](UpdateRun& r) {
         r.health->result = HealthResult::TimedOut;
         // Termination returns but the candidate still runs, so rollback is deferred and the
         // marker records both causes.
         r.runner->candidateTermination = OnTerminate::KeepsRunning;
       },
       "activation:LauncherHealthException,termination:unconfirmed",
       "candidate-termination-recovery-required", running, true, false, false,
       std::vector<std::string>{"activation:LauncherHealthException", "termination:unconfirmed"}},
      {"the candidate's termination outlasts its wait",
       [](UpdateRun& r) {
         r.health->result = HealthResult::TimedOut;
         // Termination blocks until the 20 ms deadline, which gives the cause
         // termination:TimeoutException.
         r.runner->candidateTermination = OnTerminate::WaitsOutItsDeadline;
       },
       "activation:LauncherHealthException,termination:TimeoutException",
       "candidate-termination-recovery-required", running, true, false, false,
       std::vector<std::string>{"activation:LauncherHealthException",
                                "termination:TimeoutException"}},
      {"the rollback fails",
       [](UpdateRun& r) {
         r.health->result = HealthResult::ProcessExited;
         // Rollback throws, so recovery is required and the previous application is not started.
         r.session->onRollback = Throws("The restore failed.");
       },
       "activation:LauncherHealthException,rollback:IOException", "rollback-recovery-required",
       recovery, false, true, false,
       std::vector<std::string>{"activation:LauncherHealthException", "rollback:IOException"}},
      {"the rejection cannot be recorded",
       [](UpdateRun& r) {
         r.health->result = HealthResult::ProcessExited;
         // A failed rejection is logged as cleanup, but the previous components are still
         // restored.
         r.session->onReject = Throws("The list cannot be written.");
       },
       "activation:LauncherHealthException,rejection:IOException", "activation-cleanup-incomplete",
       restored, false, true, true, std::nullopt},
      {"the previous application does not start",
       [](UpdateRun& r) {
         r.health->result = HealthResult::ProcessExited;
         r.runner->onStart = [](std::size_t index) {
           // Start index 1 is the previous application.
           if (index == 1) throw Vorn::Platform::FileNotFoundException("No such file.");
         };
       },
       "activation:LauncherHealthException,fallback:FileNotFoundException",
       "activation-cleanup-incomplete", restored, false, true, true, std::nullopt},
      {"the marker of the activation cannot be deleted after the rollback",
       [](UpdateRun& r) {
         r.health->result = HealthResult::ProcessExited;
         // Deleting the marker after the rollback fails, so the marker from before activation
         // stays with its single cause.
         r.fileSystem->failDeleteOf = "/recovery-required/";
       },
       "activation:LauncherHealthException,recovery-state:IOException",
       "activation-cleanup-incomplete", restored, false, true, true,
       std::vector<std::string>{"activation:interrupted"}},
      {"the marker of a running candidate cannot be written",
       [](UpdateRun& r) {
         // The marker written before activation stays and still stops the next launch.
         r.session->onActivate = [&r] { r.fileSystem->failWriteOf = "/recovery-required/"; };
         r.health->result = HealthResult::TimedOut;
         // The first marker was written before activation; only the rewrite that would add the
         // termination cause fails.
         r.runner->candidateTermination = OnTerminate::KeepsRunning;
       },
       "activation:LauncherHealthException,termination:unconfirmed,recovery-state:"
       "UnauthorizedAccessException",
       "candidate-termination-recovery-required", running, true, false, false,
       std::vector<std::string>{"activation:interrupted"}},
      {"the commit fails",
       [](UpdateRun& r) { r.session->onCommit = Throws("The journal cannot be written."); },
       "activation:IOException", "activation-failed", restored, true, true, true, std::nullopt},
      {"the completion cannot be bound",
       [](UpdateRun& r) {
         // Binding happens after health and before commit, so its failure still rolls back.
         r.writer->onPrepare = [] {
           throw Vorn::Platform::InvalidOperationException(
               "Only an initialized pending update can bind completion ownership.");
         };
       },
       "activation:InvalidOperationException", "activation-failed", restored, true, true, true,
       std::nullopt},
      {"the replacement belongs to another transaction",
       [](UpdateRun& r) {
         // The failure reported is InvalidDataException for the foreign transaction, not a hash
         // mismatch.
         r.session->plan =
             LauncherReplacementPlan{"/s", "/t", TxId("another"), std::string(64, 'a')};
       },
       "activation:InvalidDataException", "activation-failed", restored, true, true, true,
       std::nullopt},
      {"the staged launcher does not match the signed plan",
       [](UpdateRun& r) {
         r.session->plan = StageNewLauncher(r);
         // The staged bytes stay the same but the plan's hash is replaced, so verification fails
         // with CryptographicException.
         r.session->plan->Sha256 = std::string(64, '0');
       },
       "activation:CryptographicException", "activation-failed", restored, true, true, true,
       std::nullopt},
      {"the authorization cannot be written",
       [](UpdateRun& r) {
         r.session->plan = StageNewLauncher(r);
         // Only the authorization write fails.
         r.fileSystem->failWriteOf = "/launcher-replacement/";
       },
       "activation:UnauthorizedAccessException", "activation-failed", restored, true, true, true,
       std::nullopt},
      {"the commit fails after the hand-off was authorized",
       [](UpdateRun& r) {
         r.session->plan = StageNewLauncher(r);
         // The authorization exists when commit throws; the checks below expect the rollback to
         // remove it.
         r.session->onCommit = Throws("The journal cannot be written.");
       },
       "activation:IOException", "activation-failed", restored, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    c.setUp(run);
    EXPECT_EQ(run.Run(), 1) << c.name;
    EXPECT_EQ(run.Events().back(), "error version=1.5.0 code=" + c.code + " message=" + c.message)
        << c.name;
    // One rollback line lists every cleanup cause in order, separated by commas.
    EXPECT_EQ(run.log->lines,
              (std::vector<std::string>{"rollback|version=1.5.0;cleanup=" + c.cleanup}))
        << c.name;
    // True for every case that timed out or got past health, and for none where the candidate
    // exited by itself.
    EXPECT_EQ(Called(run, "terminate started-0"), c.terminated) << c.name;
    EXPECT_EQ(Called(run, "rollback"), c.rollbackAttempted) << c.name;
    // Every failure before the commit rejects 1.5.0 and fails the session with the case's code.
    EXPECT_TRUE(Called(run, "reject 1.5.0")) << c.name;
    EXPECT_TRUE(Called(run, "fail " + c.code)) << c.name;
    // The launcher never completes a failed session.
    EXPECT_FALSE(Called(run, "complete launcher")) << c.name;
    // The marker left afterwards must match the case exactly, down to its causes.
    EXPECT_EQ(MarkerCauses(run), c.marker) << c.name;
    // Rolled back or not, no hand-off may start: the new launcher is never started, and an
    // authorization is left only to a pending cold recovery.
    EXPECT_FALSE(PathExists(AuthorizationPath(run))) << c.name;
    EXPECT_FALSE(PathExists(RetryPath(run))) << c.name;
    // The previous application: a plain start with the user-data root and a "-rollback"
    // health file whose directory exists.
    const bool started = !run.runner->launches.empty() &&
                         run.runner->launches.back().Arguments.size() == 5 &&
                         run.runner->launches.back().Arguments[4] ==
                             run.HealthPath(std::string(kTransaction) + "-rollback");
    // The previous application gets five arguments, no transaction flag, and the -rollback health
    // file last. That is how it is told apart from the candidate.
    EXPECT_EQ(started, c.previousStarted) << c.name;
    if (started) {
      EXPECT_EQ(run.runner->launches.back().Environment.at("VORN_USER_DATA"), run.userData);
      // The health directory exists before the previous application is started.
      EXPECT_TRUE(PathExists(run.installRoot + "/update/health")) << c.name;
    }
  }
}

TEST(UpdateCommand, AFailureAfterTheCommitKeepsTheNewVersionAndSaysWhatWasLeftUndone) {
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> setUp;
    std::string code;
    std::string message;
    std::vector<std::string> log;
  } cases[] = {
      {"the install state cannot be finalized",
       [](UpdateRun& r) { r.session->onFinalize = Throws("The scan failed."); },
       "install-state-finalization-failed",
       "The updated components are active, but local install metadata finalization failed.",
       {"post-commit|version=1.5.0;code=install-state-finalization-failed;cause=IOException"}},
      {"the session cannot be completed",
       [](UpdateRun& r) { r.writer->onComplete = Throws("The document cannot be written."); },
       "completion-persistence-failed",
       "The updated components are active, but durable update completion could not be recorded.",
       {"post-commit|version=1.5.0;code=completion-persistence-failed;cause=IOException"}},
      {"the failure cannot be recorded in the session document either",
       [](UpdateRun& r) {
         r.session->onFinalize = Throws("The scan failed.");
         // When fail throws as well, a second line with the update-session prefix records it, and
         // the run still reports the same error.
         r.writer->onFail = Throws("The document cannot be written.");
       },
       "install-state-finalization-failed",
       "The updated components are active, but local install metadata finalization failed.",
       {"post-commit|version=1.5.0;code=install-state-finalization-failed;cause=IOException",
        "update-session|version=1.5.0;code=install-state-finalization-failed;cause=IOException"}},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    c.setUp(run);
    EXPECT_EQ(run.Run(), 1) << c.name;
    // The full event sequence up to health-checking is kept, and an error takes the place of the
    // healthy event.
    EXPECT_EQ(run.Events(), With(kEventsUpToHealthChecking,
                                 {"error version=1.5.0 code=" + c.code + " message=" + c.message}))
        << c.name;
    // Each post-commit failure logs one post-commit line with its code and cause.
    EXPECT_EQ(run.log->lines, c.log) << c.name;
    EXPECT_TRUE(Called(run, "commit")) << c.name;
    EXPECT_TRUE(Called(run, "fail " + c.code)) << c.name;
    // After the commit there is no rollback or rejection, and the marker is gone.
    EXPECT_FALSE(Called(run, "rollback")) << c.name;
    EXPECT_FALSE(Called(run, "reject 1.5.0")) << c.name;
    EXPECT_FALSE(PathExists(run.MarkerPath())) << c.name;
  }
}

TEST(UpdateCommand, TheMarkerStaysUntilTheLaunchersLastWriteOfTheUpdate) {
  // A launcher killed inside any of these writes leaves a temporary of its document that only
  // the recovery the marker triggers removes.
  struct Case {
    const char* name;
    std::function<void(UpdateRun&, std::vector<std::string>&)> setUp;
    int exitCode;
    std::vector<std::string> stepsUnderTheMarker;
  } cases[] = {
      {"healthy",
       [](UpdateRun& r, std::vector<std::string>& seen) {
         r.session->onFinalize = [&] {
           // Records the step only if the marker still exists while the step runs.
           seen.push_back(PathExists(r.MarkerPath()) ? "finalize" : "");
         };
         r.writer->onComplete = [&] {
           seen.push_back(PathExists(r.MarkerPath()) ? "complete" : "");
         };
       },
       0,
       {"finalize", "complete"}},
      {"the install state cannot be finalized",
       [](UpdateRun& r, std::vector<std::string>& seen) {
         r.session->onFinalize = Throws("The scan failed.");
         r.writer->onFail = [&] { seen.push_back(PathExists(r.MarkerPath()) ? "fail" : ""); };
       },
       1,
       {"fail"}},
      {"the session cannot be completed",
       [](UpdateRun& r, std::vector<std::string>& seen) {
         r.writer->onComplete = [&] {
           seen.push_back(PathExists(r.MarkerPath()) ? "complete" : "");
           // The throw comes after the check, so complete is counted before the run falls back to
           // fail.
           throw Vorn::Platform::IOException("The document cannot be written.");
         };
         r.writer->onFail = [&] { seen.push_back(PathExists(r.MarkerPath()) ? "fail" : ""); };
       },
       1,
       {"complete", "fail"}},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    std::vector<std::string> seen;
    c.setUp(run, seen);
    EXPECT_EQ(run.Run(), c.exitCode) << c.name;
    EXPECT_EQ(seen, c.stepsUnderTheMarker) << c.name;
    // In every case the marker is gone by the end.
    EXPECT_FALSE(PathExists(run.MarkerPath())) << c.name;
  }
}

TEST(UpdateCommand, TheStartRemovesTheLaunchersTemporariesOfBothDocuments) {
  // A 32-character hex suffix, of the form the launcher gives its temporaries.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  UpdateRun run;
  // Up to date, so the run stops after the start-up cleanup.
  run.session->check = UpdateCheck{UpdateCheckState::UpToDate, kVersion, 0, std::nullopt};
  MakeDirectories(run.userData);
  MakeDirectories(run.installRoot + "/update");
  const std::string session = run.userData + "/.update-session.json." + hex + ".tmp";
  const std::string state = run.installRoot + "/update/.install-state.json." + hex + ".tmp";
  // A temporary of another document in user data is not the launcher's and is kept.
  const std::string other = run.userData + "/.vorn-memory.json." + hex + ".tmp";
  for (const auto& path : {session, state, other}) WriteFile(path, "cut short");
  EXPECT_EQ(run.Run(), 0);
  EXPECT_FALSE(PathExists(session));
  EXPECT_FALSE(PathExists(state));
  EXPECT_TRUE(PathExists(other));
  EXPECT_TRUE(run.log->lines.empty());

  // A temporary that cannot be deleted is only logged; the update goes on.
  UpdateRun failing;
  MakeDirectories(failing.userData);
  WriteFile(failing.userData + "/.update-session.json." + hex + ".tmp", "cut short");
  // Only deleting the session document's temporary fails.
  failing.fileSystem->failDeleteOf = "/.update-session.json.";
  EXPECT_EQ(failing.Run(), 0);
  EXPECT_EQ(failing.Events().back(), "healthy version=1.5.0");
  // The log line names the document and the exception type of the failed delete.
  EXPECT_EQ(failing.log->lines,
            (std::vector<std::string>{
                "launcher-temporary|document=update-session.json;cause=IOException"}));
}

TEST(UpdateCommand, AMarkerThatCannotBeDeletedAfterTheCommitIsOnlyLogged) {
  UpdateRun run;
  // Every marker delete fails, including the one after completion.
  run.fileSystem->failDeleteOf = "/recovery-required/";
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.Events().back(), "healthy version=1.5.0");
  EXPECT_TRUE(Called(run, "complete launcher"));
  // The run still succeeds, and the failed delete is logged with its cause.
  EXPECT_EQ(run.log->lines, (std::vector<std::string>{"recovery-required|cause=IOException"}));
}

TEST(UpdateCommand, HandsOverToTheNewLauncherWithoutAHealthyEvent) {
  UpdateRun run;
  const LauncherReplacementPlan plan = StageNewLauncher(run);
  run.session->plan = plan;
  // A launcher killed anywhere after the commit must leave the authorization and the marker
  // that makes the next launch settle it: the one written before the commit, the other kept
  // until the new launcher has been started.
  bool authorizedAtCommit = false;
  // The authorization must already exist while commit runs.
  run.session->onCommit = [&] { authorizedAtCommit = PathExists(AuthorizationPath(run)); };
  std::optional<std::vector<std::string>> markerAtHandOff;
  run.runner->onStart = [&](std::size_t index) {
    // Start index 1 is the new launcher; the marker must still exist at that moment.
    if (index == 1) markerAtHandOff = MarkerCauses(run);
  };
  EXPECT_EQ(run.Run(), 0);
  // No healthy event: the events stop at health-checking and completion is left to the
  // replacement.
  EXPECT_EQ(run.Events(), kEventsUpToHealthChecking);
  // Completion is bound with the replacement as owner, and complete is never called. The new
  // launcher is started after finalize and before the processes are released.
  EXPECT_EQ(run.calls,
            (CallLog{"track 77", "session", "prepare", "wait application", "activate", "start 0",
                     "health 30s", "replacement " + run.installRoot + "/Vorn.Launcher.exe",
                     std::string("prepare-completion replacement ") + kTransaction, "commit",
                     "finalize", "start 1", "dispose started-0", "dispose application"}));
  EXPECT_TRUE(authorizedAtCommit);
  EXPECT_EQ(markerAtHandOff, (std::vector<std::string>{"activation:interrupted"}));
  // The marker is removed once the new launcher has been started.
  EXPECT_FALSE(PathExists(run.MarkerPath()));
  EXPECT_TRUE(run.log->lines.empty());
  // The authorization stays for the new launcher to use, and no retry marker is written.
  EXPECT_TRUE(PathExists(AuthorizationPath(run)));
  EXPECT_FALSE(PathExists(RetryPath(run)));
  ASSERT_EQ(run.runner->launches.size(), 2u);
  // The new launcher waits for this process, 4242, and resumes the transaction with the same
  // user-data root and target version. Its environment is empty.
  EXPECT_EQ(
      run.runner->launches[1],
      (ProcessLaunch{plan.Source,
                     {"replace-launcher", "--target", plan.Target, "--wait-pid", "4242", "--resume",
                      kTransaction, "--user-data", run.userData, "--target-version", kVersion},
                     {}}));
}

TEST(UpdateCommand, AFailedHandOverLeavesARetryMarkerOrElseTheRecoveryMarker) {
  const std::string replacementFailed =
      "launcher-replacement-failed message=The updated components are active, but launcher "
      "replacement failed.";
  const std::string finalizationFailed =
      "install-state-finalization-failed message=The updated components are active, but local "
      "install metadata finalization failed.";
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> setUp;
    std::string error;
    // The retry marker's cause; absent when none could be written, and then the recovery
    // marker must stay for the next launch to settle the hand-off.
    std::optional<std::string> retryCause;
    std::vector<std::string> log;
  } cases[] = {
      {"the new launcher does not start",
       [](UpdateRun& r) {
         r.runner->onStart = [](std::size_t index) {
           // Start index 1 is the new launcher.
           if (index == 1) throw Vorn::Platform::FileNotFoundException("No such file.");
         };
       },
       replacementFailed,
       "FileNotFoundException",
       {"post-commit|version=1.5.0;code=launcher-replacement-failed;cause=FileNotFoundException"}},
      {"neither the start nor the retry marker",
       [](UpdateRun& r) {
         // Only the retry marker's write fails.
         r.fileSystem->failWriteOf = ".retry.json";
         r.runner->onStart = [](std::size_t index) {
           if (index == 1) throw Vorn::Platform::FileNotFoundException("No such file.");
         };
       },
       replacementFailed,
       std::nullopt,
       {"launcher-replacement-retry|cause=UnauthorizedAccessException",
        "post-commit|version=1.5.0;code=launcher-replacement-failed;cause=FileNotFoundException"}},
      {"the install state cannot be finalized",
       [](UpdateRun& r) { r.session->onFinalize = Throws("The scan failed."); },
       finalizationFailed,
       "IOException",
       {"post-commit|version=1.5.0;code=install-state-finalization-failed;cause=IOException"}},
      {"neither the install state nor the retry marker",
       [](UpdateRun& r) {
         // With finalization failing, the new launcher is not started and only the retry marker
         // records it.
         r.session->onFinalize = Throws("The scan failed.");
         r.fileSystem->failWriteOf = ".retry.json";
       },
       finalizationFailed,
       std::nullopt,
       {"launcher-replacement-retry|cause=UnauthorizedAccessException",
        "post-commit|version=1.5.0;code=install-state-finalization-failed;cause=IOException"}},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    // Every case stages a valid new launcher, so the hand-off is authorized before the commit.
    run.session->plan = StageNewLauncher(run);
    c.setUp(run);
    EXPECT_EQ(run.Run(), 1) << c.name;
    EXPECT_EQ(run.Events().back(), "error version=1.5.0 code=" + c.error) << c.name;
    EXPECT_EQ(run.log->lines, c.log) << c.name;
    EXPECT_TRUE(Called(run, "commit")) << c.name;
    EXPECT_FALSE(Called(run, "rollback")) << c.name;
    EXPECT_FALSE(Called(run, "reject 1.5.0")) << c.name;
    // The authorization survives every failed hand-off.
    EXPECT_TRUE(PathExists(AuthorizationPath(run))) << c.name;
    EXPECT_EQ(PathExists(RetryPath(run)), c.retryCause.has_value()) << c.name;
    if (c.retryCause) {
      EXPECT_NE(ReadFile(RetryPath(run)).find("\"cause\":\"" + *c.retryCause + "\""),
                std::string::npos)
          << c.name;
    }
    // The recovery marker is removed only when a retry marker was written; otherwise it stays.
    EXPECT_EQ(PathExists(run.MarkerPath()), !c.retryCause) << c.name;
    // The session stays bound to the replacement that a later launch starts again; an "error"
    // would refuse that replacement's completion at every retry.
    EXPECT_FALSE(Called(run, "fail " + c.error.substr(0, c.error.find(' ')))) << c.name;
  }
}

TEST(UpdateCommand, TheAuthorizationGoesWithTheRollbackAndStaysForARecoveryThatIsDue) {
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> setUp;
    bool authorizationLeft;
    // The candidate, and the previous application once rolled back; never the new launcher.
    std::size_t starts;
    std::vector<std::string> log;
  } cases[] = {
      {"rolled back",
       [](UpdateRun&) {},
       false,
       2,
       {"rollback|version=1.5.0;cleanup=activation:IOException"}},
      {"the rollback fails",
       [](UpdateRun& r) { r.session->onRollback = Throws("The restore failed."); },
       true,
       1,
       {"rollback|version=1.5.0;cleanup=activation:IOException,rollback:IOException"}},
      {"the authorization cannot be deleted",
       [](UpdateRun& r) { r.fileSystem->failDeleteOf = "/launcher-replacement/"; },
       true,
       2,
       {std::string("launcher-replacement|transaction=") + kTransaction +
            ";authorization=kept;cause=IOException",
        "rollback|version=1.5.0;cleanup=activation:IOException"}},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    run.session->plan = StageNewLauncher(run);
    // The commit fails after the authorization was written, so the run rolls back.
    run.session->onCommit = Throws("The journal cannot be written.");
    c.setUp(run);
    EXPECT_EQ(run.Run(), 1) << c.name;
    // The authorization is removed with a successful rollback. It is kept when the rollback fails,
    // or when deleting it fails.
    EXPECT_EQ(PathExists(AuthorizationPath(run)), c.authorizationLeft) << c.name;
    EXPECT_EQ(run.log->lines, c.log) << c.name;
    EXPECT_TRUE(Called(run, "reject 1.5.0")) << c.name;
    // Two starts are the candidate and the previous application; a failed rollback starts only the
    // candidate.
    EXPECT_EQ(run.runner->launches.size(), c.starts) << c.name;
    // No retry marker is ever written before the commit.
    EXPECT_FALSE(PathExists(RetryPath(run))) << c.name;
  }
}

TEST(UpdateCommand, WithTheNullDocumentWriterNoDocumentCallIsMadeAndNothingIsLogged) {
  UpdateRun healthy;
  // The null writer takes the recording writer's place, so no document call enters the call log.
  healthy.services->SessionStateWriter = std::make_shared<NullUpdateSessionStateWriter>();
  EXPECT_EQ(healthy.Run(), 0);
  EXPECT_EQ(healthy.Events().back(), "healthy version=1.5.0");

  UpdateRun failed;
  failed.services->SessionStateWriter = std::make_shared<NullUpdateSessionStateWriter>();
  failed.session->onFinalize = Throws("The scan failed.");
  EXPECT_EQ(failed.Run(), 1);
  // Only the post-commit line appears, with no update-session line, so the null writer's fail does
  // not throw.
  EXPECT_EQ(failed.log->lines,
            (std::vector<std::string>{
                "post-commit|version=1.5.0;code=install-state-finalization-failed;cause="
                "IOException"}));
}

TEST(LauncherApplication, TheHealthFailureNamesTheResult) {
  // The message ends with the health result's name.
  EXPECT_STREQ(LauncherApplication::LauncherHealthException(HealthResult::ProcessExited).what(),
               "The updated Vorn process failed health supervision: ProcessExited.");
  // Code gives the name used in cleanup causes such as activation:LauncherHealthException.
  EXPECT_EQ(LauncherApplication::LauncherHealthException(HealthResult::TimedOut).Code(),
            "LauncherHealthException");
}
