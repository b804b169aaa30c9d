// The "update" command of the real executable against the nginx update server, on a sample
// installation whose application is the fake one. The test stands in for the running
// application: it writes the update-session document, starts a process for "--wait-pid"
// and ends it on "ready-to-restart", and reads the events as they come. The candidate's
// behaviour travels inside the published release, in its app directory.
//
// The test launcher has the server's address built in, so these tests share one
// "stable/manifest.json" and run one at a time.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/LauncherUpdateRoad.h"
#include "Support/LeaseHolder.h"
#include "Support/NginxServer.h"
#include "Support/ProcessReaper.h"
#include "Support/ReleaseFixture.h"
#include "Support/SampleInstallation.h"
#include "Support/StreamingChild.h"
#include "Support/TempDirectory.h"
#include "Support/TestPrograms.h"
#include "Support/TreeSnapshot.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Process.h"
#include "tests/Vorn.Launcher/UpdateEndToEndFixture.h"

using namespace Vorn::Testing;
namespace fs = std::filesystem;

namespace {

using UpdateOutcome = LauncherUpdateOutcome;

const std::map<std::string, std::string>& kUserData = SampleUserData();
const std::string& kSessionDocument = SampleSessionDocument;

// Behaviours of the candidate.
const std::vector<std::string> kHealthy = {"session-phase health-checking", "health json",
                                           "lifetime stay"};

using EndToEnd::Error;
using EndToEnd::Event;

const std::string kRestored = "The update failed and the previous component map was restored.";

class UpdateEndToEndNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutSampleInstallation(root, kFakeElectron);
    MakeDirectories(userData);
    MakeDirectories(records);
    for (const auto& [name, content] : kUserData) WriteFile(userData + "/" + name, content);
    WriteFile(userData + "/update-session.json", kSessionDocument);
    MakeDirectories(records);
    server.ClearUploadRoot();
  }

  void TearDown() override {
    // The candidate runs in a process group of its own and outlives a killed launcher.
    if (!fs::exists(records)) return;
    for (const auto& entry : fs::directory_iterator(records)) {
      if (auto record = ReadFakeElectronRecord(entry.path().string())) {
        if (auto process = Vorn::Platform::Process::Open(record->ProcessId)) process->KillTree();
      }
    }
  }

  // Publishes the sample with app/main at `version` carrying the candidate's behaviour; with
  // version "1.0.0", the installed release itself.
  void Publish(const std::string& version, const std::vector<std::string>& behaviour = {},
               const std::optional<std::string>& newLauncher = std::nullopt) {
    PublishSampleRelease(server, root, temp / ("source-" + version), version, behaviour,
                         newLauncher);
  }

  // Runs "update" as the application would. `onEvent` sees every event as it comes, after
  // the stand-in for the application has been ended on "ready-to-restart"; returning false
  // stops reading (the launcher keeps running).
  UpdateOutcome Update(
      const std::function<bool(const std::string& name, StreamingChild&)>& onEvent = {}) {
    return RunUpdateAsApplication(
        launcherExecutable, root, userData,
        {std::string(FakeElectronProtocol::RecordVariable) + "=" + records + "/"}, onEvent);
  }

  ChildResult Launch() {
    return RunChild({kLauncher, "launch", "--install-root", root}, temp.Path(),
                    ChildOutput::RegularFile,
                    {std::string(FakeElectronProtocol::RecordVariable) + "=" + records + "/"});
  }

  std::optional<FakeElectronRecord> Record(const std::string& version) {
    return WaitForFakeElectronRecord(records + "/" + version + ".record");
  }
  void KillRecorded(const std::string& version) {
    if (auto record = ReadFakeElectronRecord(records + "/" + version + ".record")) {
      if (auto process = Vorn::Platform::Process::Open(record->ProcessId)) {
        process->KillTree();
        process->WaitForExit(
            Vorn::Platform::CancellationToken::None().WithTimeout(std::chrono::seconds(20)));
      }
    }
  }

  std::string Current() const { return ReadFile(root + "/current.json"); }
  bool CurrentNames(const std::string& componentRoot) const {
    return Current().find("\"" + componentRoot + "\"") != std::string::npos;
  }
  std::map<std::string, std::string> ManagedUserData() const {
    auto data = TakeSnapshot(userData);
    data.erase("update-session.json");
    data.erase("update-backups");
    for (auto it = data.begin(); it != data.end();) {
      it = it->first.starts_with("update-backups/") ? data.erase(it) : std::next(it);
    }
    return data;
  }
  std::map<std::string, std::string> OriginalUserData() const {
    return {kUserData.begin(), kUserData.end()};
  }
  // The log's event and detail of every line, without the time.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string path = root + "/update/launcher.log";
    if (!PathExists(path)) return lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto tab = line.find('\t');
      lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return lines;
  }
  bool Logged(const std::string& eventAndDetail) const {
    for (const auto& line : LogLines()) {
      if (line == eventAndDetail) return true;
    }
    return false;
  }
  std::vector<std::string> Markers() const { return RecoveryMarkers(root); }
  // The phase of the one journal.
  std::string JournalPhase() const {
    std::vector<std::string> phases;
    for (const auto& entry : fs::directory_iterator(root + "/update/transactions")) {
      const auto document =
          Vorn::Platform::Json::JsonDocument::Parse(ReadFile(entry.path().string()));
      phases.push_back(document.Root().Find("phase")->GetString());
    }
    return phases.size() == 1 ? phases[0] : "(" + std::to_string(phases.size()) + " journals)";
  }
  std::string SessionMember(const std::string& name) const {
    const auto document =
        Vorn::Platform::Json::JsonDocument::Parse(ReadFile(userData + "/update-session.json"));
    const auto* value = document.Root().Find(name);
    if (value == nullptr) return "(absent)";
    if (value->IsBool()) return value->GetBool() ? "true" : "false";
    return value->IsString() ? value->GetString() : "(other)";
  }
  std::string Rejected() const {
    const std::string path = root + "/update/rejected-versions.json";
    return PathExists(path) ? ReadFile(path) : "(none)";
  }
  std::size_t ServerRequests() const { return server.AccessLog().size(); }

  // The events of an update that reached the candidate, without download progress.
  std::vector<std::string> UpToHealthChecking(const std::string& version) const {
    const std::string bytes = std::to_string(fs::file_size(
        temp / ("source-" + version) + "/app/main/" + version + "/fake-electron.conf"));
    return {
        Event("checking"),
        Event("verifying-signature"),
        "{\"event\":\"available\",\"version\":\"" + version + "\",\"bytesTotal\":" + bytes + "}",
        Event("ready-to-restart", version),
        Event("activating", version),
        Event("restarting", version),
        Event("health-checking", version)};
  }

  NginxServer& server = NginxServer::Shared();
  TempDirectory temp;
  // The launcher that runs "update"; the installed entry point when it is to be replaced.
  std::string launcherExecutable = kLauncher;
  std::string root = temp / "install";
  std::string userData = temp / "user data";
  std::string records = temp / "records";
};

}  // namespace

TEST_F(UpdateEndToEndNginx, AHealthyCandidateIsCommitted) {
  Publish("1.1.0", kHealthy);
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 0);
  auto expected = UpToHealthChecking("1.1.0");
  expected.push_back(Event("healthy", "1.1.0"));
  EXPECT_EQ(outcome.Milestones(), expected);
  // The one new file was fetched, the others of the new version copied.
  for (const auto& line : outcome.events) {
    const std::string name = LauncherEventName(line);
    if (name == "preparing") {
      EXPECT_EQ(line, "{\"event\":\"preparing\",\"version\":\"1.1.0\",\"component\":\"app/main\"}");
    } else if (name == "progress") {
      EXPECT_TRUE(line.starts_with(
          "{\"event\":\"progress\",\"version\":\"1.1.0\",\"component\":\"app/main\","
          "\"bytesCompleted\":"))
          << line;
    }
  }

  EXPECT_TRUE(CurrentNames("app/main/1.1.0"));
  EXPECT_EQ(JournalPhase(), "cleanup-complete");
  EXPECT_EQ(ManagedUserData(), OriginalUserData());
  EXPECT_EQ(SessionMember("phase"), "complete");
  EXPECT_EQ(SessionMember("retryable"), "false");
  EXPECT_EQ(SessionMember("completionOwner"), "(absent)");
  EXPECT_EQ(Rejected(), "(none)");
  EXPECT_TRUE(Markers().empty());
  EXPECT_NE(ReadFile(root + "/update/install-state.json").find("\"productVersion\":\"1.1.0\""),
            std::string::npos);
  EXPECT_TRUE(Logged("manifest\tversion=1.1.0;components=8"));
  EXPECT_TRUE(Logged("component\tversion=1.1.0;component=app/main"));
  EXPECT_NE(ReadFile(root + "/previous.json").find("\"app/main/1.0.0\""), std::string::npos);

  const auto candidate = Record("1.1.0");
  ASSERT_TRUE(candidate);
  const auto& arguments = candidate->Arguments;
  ASSERT_EQ(arguments.size(), 7u);
  EXPECT_EQ(arguments[0], root + "/app/main/1.1.0");
  EXPECT_EQ(arguments[5], "--vorn-update-transaction");
  EXPECT_EQ(arguments[4], root + "/update/health/" + arguments[6] + ".json");
}

TEST_F(UpdateEndToEndNginx, CommitsAlsoWhenTheApplicationClosedItsEndOfThePipe) {
  Publish("1.1.0", kHealthy);
  const UpdateOutcome outcome = Update([](const std::string& name, StreamingChild& launcher) {
    if (name != "ready-to-restart") return true;
    launcher.CloseOutput();
    return false;
  });
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.events.back(), Event("ready-to-restart", "1.1.0"));
  EXPECT_TRUE(CurrentNames("app/main/1.1.0"));
  EXPECT_EQ(JournalPhase(), "cleanup-complete");
  EXPECT_EQ(SessionMember("phase"), "complete");
}

TEST_F(UpdateEndToEndNginx, AnInstallationThatMatchesTheReleaseIsUpToDate) {
  Publish("1.0.0");
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{Event("checking"), Event("verifying-signature"),
                                      Event("up-to-date", "1.0.0")}));
  EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
  EXPECT_EQ(SessionMember("phase"), "downloading");
  EXPECT_TRUE(Logged("downloads\tcount=0;bytes=0"));
}

TEST_F(UpdateEndToEndNginx, ACandidateThatTouchesUserDataAndExitsIsRolledBackAndRejected) {
  Publish("1.1.0", {"session-phase health-checking", "user-data-write vorn-memory.json",
                    "user-data-write visual-watch.json",
                    "user-data-delete conversation-history.json", "lifetime exit"});
  const auto installBefore = TakeSnapshot(root);
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 1);
  auto expected = UpToHealthChecking("1.1.0");
  expected.push_back(Error("1.1.0", "activation-failed", kRestored));
  EXPECT_EQ(outcome.Milestones(), expected);

  EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
  EXPECT_FALSE(fs::exists(root + "/app/main/1.1.0"));
  EXPECT_EQ(JournalPhase(), "rolled-back");
  EXPECT_EQ(ManagedUserData(), OriginalUserData());
  EXPECT_EQ(SessionMember("phase"), "error");
  EXPECT_EQ(SessionMember("code"), "activation-failed");
  EXPECT_EQ(SessionMember("retryable"), "true");
  EXPECT_EQ(Rejected(), "{\"versions\":{\"1.1.0\":\"health-supervision-failed\"}}");
  EXPECT_TRUE(Markers().empty());
  EXPECT_TRUE(Logged("rollback\tversion=1.1.0;cleanup=activation:LauncherHealthException"));
  EXPECT_TRUE(Logged("rejected\tversion=1.1.0;cause=health-supervision-failed"));

  // The previous application runs again, with a health file of its own.
  const auto previous = Record("1.0.0");
  ASSERT_TRUE(previous);
  ASSERT_EQ(previous->Arguments.size(), 5u);
  EXPECT_EQ(previous->Arguments[0], root + "/app/main/1.0.0");
  EXPECT_TRUE(previous->Arguments[4].ends_with("-rollback.json")) << previous->Arguments[4];
  EXPECT_EQ(previous->Environment.at("VORN_USER_DATA"), userData);

  // The version stays rejected.
  KillRecorded("1.0.0");
  const std::size_t requests = ServerRequests();
  const UpdateOutcome again = Update();
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.events,
            (std::vector<std::string>{
                Event("checking"), Event("verifying-signature"),
                Error("1.1.0", "version-rejected",
                      "This version was rejected after a failed local activation.")}));
  EXPECT_GT(ServerRequests(), requests);
}

TEST_F(UpdateEndToEndNginx, ACandidateThatNeverWritesItsTokenTimesOutAndIsRolledBack) {
  // The one road that waits out the real 30 seconds.
  Publish("1.1.0", {"session-phase health-checking", "lifetime stay"});
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 1);
  auto expected = UpToHealthChecking("1.1.0");
  expected.push_back(Error("1.1.0", "activation-failed", kRestored));
  EXPECT_EQ(outcome.Milestones(), expected);
  EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
  EXPECT_EQ(JournalPhase(), "rolled-back");
  EXPECT_TRUE(Logged("rollback\tversion=1.1.0;cleanup=activation:LauncherHealthException"));
  // The candidate was ended before the rollback.
  const auto candidate = ReadFakeElectronRecord(records + "/1.1.0.record");
  ASSERT_TRUE(candidate);
  auto process = Vorn::Platform::Process::Open(candidate->ProcessId);
  EXPECT_TRUE(!process || process->HasExited());
}

TEST_F(UpdateEndToEndNginx, ASessionDocumentNotInHealthCheckingIsRolledBack) {
  // The candidate proves its health, but the application never moved its session on, so
  // the completion cannot be bound.
  Publish("1.1.0", {"health json", "lifetime stay"});
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 1);
  auto expected = UpToHealthChecking("1.1.0");
  expected.push_back(Error("1.1.0", "activation-failed", kRestored));
  EXPECT_EQ(outcome.Milestones(), expected);
  EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
  EXPECT_EQ(JournalPhase(), "rolled-back");
  EXPECT_EQ(Rejected(), "{\"versions\":{\"1.1.0\":\"health-supervision-failed\"}}");
  EXPECT_EQ(SessionMember("code"), "activation-failed");
  EXPECT_TRUE(Logged("rollback\tversion=1.1.0;cleanup=activation:InvalidOperationException"));
}

TEST_F(UpdateEndToEndNginx, ARollbackThatCannotFinishLeavesAMarkerUntilALaunchRecovers) {
  // The candidate plants a link in its own version directory, which a rollback must not
  // delete through.
  Publish("1.1.0", {"session-phase health-checking", "user-data-write vorn-memory.json",
                    "plant-link escape", "lifetime exit"});
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.events.back(),
            Error("1.1.0", "rollback-recovery-required",
                  "The update failed and automatic recovery is required before the previous "
                  "app can start."));
  EXPECT_EQ(Markers().size(), 1u);
  EXPECT_FALSE(ReadFakeElectronRecord(records + "/1.0.0.record"));
  EXPECT_EQ(Rejected(), "{\"versions\":{\"1.1.0\":\"health-supervision-failed\"}}");

  const std::size_t requests = ServerRequests();
  const UpdateOutcome refused = Update();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.events,
            (std::vector<std::string>{
                Error("1.0.0", "recovery-required",
                      "A cold recovery must complete before another update can start.")}));
  EXPECT_EQ(ServerRequests(), requests);

  fs::remove(root + "/app/main/1.1.0/escape");
  const ChildResult launch = Launch();
  EXPECT_EQ(launch.exitCode, 0) << launch.output;
  EXPECT_TRUE(Markers().empty());
  EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
  EXPECT_EQ(JournalPhase(), "rolled-back");
  EXPECT_EQ(ManagedUserData(), OriginalUserData());
  EXPECT_TRUE(Record("1.0.0"));
}

TEST_F(UpdateEndToEndNginx, RefusesWhileAnotherRunHoldsTheLeaseWithoutAskingTheServer) {
  Publish("1.1.0", kHealthy);
  ProcessReaper reaper;
  ASSERT_EQ(HoldUpdateLease(kLeaseHolder, root, temp / "ready", reaper), "held\n");

  const std::size_t requests = ServerRequests();
  const UpdateOutcome outcome = Update();
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.events, (std::vector<std::string>{Error(
                                "1.0.0", "update-in-progress",
                                "Another Vorn update is already running for this installation.")}));
  EXPECT_EQ(ServerRequests(), requests);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"update-lock\tbusy"}));
}

TEST_F(UpdateEndToEndNginx, ALauncherKilledDuringActivationIsRecoveredByTheNextLaunch) {
  for (const std::string killAt : {"activating", "restarting", "health-checking"}) {
    SCOPED_TRACE(killAt);
    TearDown();
    fs::remove_all(temp.Path());
    SetUp();
    // A candidate that writes user data and proves its health, late enough that the kill
    // comes first.
    Publish("1.1.0", {"user-data-write vorn-memory.json", "session-phase health-checking",
                      "health-delay 5000", "health json", "lifetime stay"});
    const UpdateOutcome outcome = Update([&](const std::string& name, StreamingChild& launcher) {
      if (name == killAt) launcher.Kill(SIGKILL);
      return true;
    });
    EXPECT_EQ(outcome.signal, SIGKILL);
    // The kill lands while the launcher goes on, so the next event may already be out.
    EXPECT_NE(std::find(outcome.events.begin(), outcome.events.end(), Event(killAt, "1.1.0")),
              outcome.events.end());
    EXPECT_EQ(Markers().size(), 1u);

    if (killAt == "health-checking") {
      // While the uncommitted candidate still runs, launches refuse to start anything.
      ASSERT_TRUE(Record("1.1.0"));
      const ChildResult deferred = Launch();
      EXPECT_EQ(deferred.exitCode, 1);
      EXPECT_NE(deferred.output.find("\"code\":\"recovery-process-running\""), std::string::npos)
          << deferred.output;
    }
    KillEverythingRunningFrom(root);

    const ChildResult launch = Launch();
    EXPECT_EQ(launch.exitCode, 0) << launch.output;
    EXPECT_TRUE(CurrentNames("app/main/1.0.0"));
    EXPECT_EQ(ManagedUserData(), OriginalUserData());
    EXPECT_TRUE(Markers().empty());
    EXPECT_EQ(Rejected(), "(none)");
    ASSERT_TRUE(Record("1.0.0"));
    KillRecorded("1.0.0");

    // Nothing refuses the next update, which now commits.
    WriteFile(userData + "/update-session.json", kSessionDocument);
    const UpdateOutcome next = Update();
    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(next.events.back(), Event("healthy", "1.1.0"));
  }
}

TEST_F(UpdateEndToEndNginx, ANewLauncherReplacesTheInstalledOneAndCompletesTheSession) {
  // An ELF file ignores trailing bytes: the same launcher with a different hash.
  const std::string installed = root + "/Vorn.Launcher.exe";
  fs::copy_file(kLauncher, installed);
  ::chmod(installed.c_str(), 0755);
  const std::string newLauncher = temp / "new-launcher";
  WriteFile(newLauncher, ReadFile(kLauncher) + "new launcher");
  Publish("1.1.0", kHealthy, newLauncher);
  launcherExecutable = installed;

  // The old launcher ends with "health-checking"; the new one writes to the same output
  // once it has replaced the entry point, after the old one has exited.
  std::vector<std::string> handedOver;
  const UpdateOutcome outcome = Update([&](const std::string& name, StreamingChild& launcher) {
    if (name != "health-checking") return true;
    while (const auto line = launcher.NextLineFromAnyWriter(std::chrono::seconds(60))) {
      handedOver.push_back(*line);
      if (LauncherEventName(*line) == "healthy") break;
    }
    return true;
  });
  EXPECT_EQ(outcome.exitCode, 0);
  for (const auto& line : outcome.events) EXPECT_NE(LauncherEventName(line), "healthy") << line;
  EXPECT_EQ(handedOver,
            (std::vector<std::string>{"{\"event\":\"healthy\",\"version\":\"1.1.0\",\"component\":"
                                      "\"launcher\"}"}));

  EXPECT_TRUE(ReadFile(installed) == ReadFile(newLauncher));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(CurrentNames("launcher/1.1.0"));
  EXPECT_EQ(SessionMember("phase"), "complete");
  EXPECT_TRUE(fs::is_empty(root + "/update/launcher-replacement"));
  KillRecorded("1.1.0");
}
