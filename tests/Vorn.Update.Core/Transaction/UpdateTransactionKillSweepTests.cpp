// Crash safety of the update transaction: a helper process runs one real transaction on a
// real install tree and kills itself with SIGKILL just before its k-th call that changes the
// disk, for k = 1, 2, ... until it ends normally, and at each fault point. After every kill
// a new transaction object is constructed here, which recovers, and the install root and the
// user data must then be exactly the committed update or exactly the state before it.
//
// The trees are tiny, so the number of calls is the same in every run. They live in memory
// (/dev/shm) when it has room: a SIGKILL loses nothing that the page cache holds, so the
// disk's own fsync latency would only slow the sweep down without testing anything more.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Failure.h"
#include "Support/ReleaseFixture.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "UpdateTransactionFixture.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"
#include "Vorn.Update.Core/Transaction/UpdatePhase.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing::Transactions;
using namespace Vorn::Testing;
namespace fs = std::filesystem;

namespace {

const Files BaseUserData = {{"vorn.env", "A=1"},
                            {"conversation-history.json", "[]"},
                            {"vorn-memory.json", "{}"},
                            {"notes.txt", "not managed"}};
// What the candidate application does to the user data once it runs.
const std::vector<std::pair<std::string, std::string>> CandidateWrites = {
    {"vorn.env", "A=2"}, {"visual-watch.json", "{\"new\":true}"}};
const std::vector<std::string> CandidateDeletes = {"conversation-history.json"};

// Version directories before the update; knowledge 2.0.0 is there but not active, so the
// update uses it in place.
const std::map<std::string, Files> BaseVersions = {
    {"app/main/1.0.0", {{"index.js", "main-1"}, {"lib/util.js", "util"}}},
    {"runtime/electron/1.0.0", {{"electron.exe", "#!/bin/sh\necho 1\n"}}},
    {"knowledge/1.0.0", {{"kb.txt", "kb-1"}}},
    {"knowledge/2.0.0", {{"kb.txt", "kb-2"}}},
};
// The release: app/main is new (two files fetched, one copied from the installed version),
// the runtime unchanged, knowledge reused, and the model a component never installed.
const std::map<std::string, Files> ReleaseVersions = {
    {"app/main/2.0.0", {{"index.js", "main-2"}, {"lib/util.js", "util"}, {"new.js", "new"}}},
    {"runtime/electron/1.0.0", {{"electron.exe", "#!/bin/sh\necho 1\n"}}},
    {"knowledge/2.0.0", {{"kb.txt", "kb-2"}}},
    {"models/whisper/1.0.0", {{"model.bin", "model"}}},
};
const std::vector<std::string> NewRoots = {"app/main/2.0.0", "models/whisper/1.0.0"};

struct HarnessRun {
  int exitCode = -1;
  int signal = 0;
  std::map<std::string, std::uint64_t> marks;
  std::optional<std::uint64_t> calls;
  std::string output;
};

class UpdateTransactionKillSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release, published and served as the update server would.
    for (const auto& [root, files] : ReleaseVersions) WriteFiles(temp / "source/" + root, files);
    Vorn::Testing::ReleasePublication publication;
    publication.Source = temp / "source";
    publication.Output = release;
    publication.ProductVersion = "2.0.0";
    Vorn::Testing::PublishRelease(publication);
    for (const auto& entry : fs::recursive_directory_iterator(release + "/files")) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), release).string();
      server.Serve("/upload/" + relative, ScriptedResponse::Ok(ReadFile(entry.path().string())));
    }

    for (const auto& [root, files] : BaseVersions) WriteFiles(install + "/" + root, files);
    fs::permissions(install + "/runtime/electron/1.0.0/electron.exe", fs::perms::owner_exec,
                    fs::perm_options::add);
    WritePointer(install + "/current.json", BaseMap());
    WriteFiles(userData, BaseUserData);
    baseInstall = TakeSnapshot(install);
    baseUserData = TakeSnapshot(userData);
    candidateUserData = baseUserData;
    for (const auto& [name, text] : CandidateWrites) candidateUserData[name] = text;
    for (const auto& name : CandidateDeletes) candidateUserData.erase(name);
    fs::copy(work, pristine, fs::copy_options::recursive);
  }

  ComponentMap BaseMap() const {
    return MapOf(install, {{"app/main", "app/main/1.0.0"},
                           {"knowledge", "knowledge/1.0.0"},
                           {"runtime/electron", "runtime/electron/1.0.0"}});
  }
  ComponentMap NextMap() const {
    return MapOf(install, {{"app/main", "app/main/2.0.0"},
                           {"knowledge", "knowledge/2.0.0"},
                           {"runtime/electron", "runtime/electron/1.0.0"},
                           {"models/whisper", "models/whisper/1.0.0"}});
  }

  // The work tree made again from a saved state; the paths inside it stay valid because
  // the state was saved from this very place.
  void ResetWork(const std::string& from) const {
    fs::remove_all(work);
    fs::copy(from, work, fs::copy_options::recursive);
  }
  void SaveWork(const std::string& to) const {
    fs::remove_all(to);
    fs::copy(work, to, fs::copy_options::recursive);
  }

  HarnessRun Harness(const std::string& scenario, std::uint64_t killAt,
                     std::optional<UpdateFaultPoint> fault = std::nullopt,
                     std::optional<UpdateFaultPoint> failure = std::nullopt) const {
    std::vector<std::string> argv = {VORN_TRANSACTION_KILL_HARNESS,
                                     "--install-root",
                                     install,
                                     "--user-data",
                                     userData,
                                     "--release",
                                     release,
                                     "--public-key",
                                     Vorn::Testing::TestSigningPublicKeyFile(),
                                     "--base-address",
                                     server.BaseAddress(),
                                     "--scenario",
                                     scenario,
                                     "--kill-at",
                                     std::to_string(killAt)};
    if (fault) {
      argv.push_back("--kill-at-fault");
      argv.push_back(std::to_string(static_cast<int>(*fault)));
    }
    if (failure) {
      argv.push_back("--fail-at-fault");
      argv.push_back(std::to_string(static_cast<int>(*failure)));
    }
    for (const auto& [name, text] : CandidateWrites) {
      argv.push_back("--candidate-write");
      argv.push_back(name + "=" + text);
    }
    for (const auto& name : CandidateDeletes) {
      argv.push_back("--candidate-delete");
      argv.push_back(name);
    }
    const auto child = RunChild(argv);
    HarnessRun run{child.exitCode, child.signal, {}, std::nullopt, child.output};
    std::istringstream lines(child.output);
    std::string word;
    while (lines >> word) {
      if (word == "mark") {
        std::string stage;
        std::uint64_t count = 0;
        lines >> stage >> count;
        run.marks[stage] = count;
      } else if (word == "calls") {
        std::uint64_t count = 0;
        lines >> count;
        run.calls = count;
      }
    }
    return run;
  }

  // A run to its end, twice from the same state: the calls must be counted the same.
  HarnessRun CountingRun(const std::string& scenario, const std::string& from,
                         std::optional<UpdateFaultPoint> failure = std::nullopt) const {
    ResetWork(from);
    const HarnessRun first = Harness(scenario, 0, std::nullopt, failure);
    ResetWork(from);
    const HarnessRun second = Harness(scenario, 0, std::nullopt, failure);
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(first.calls.has_value()) << first.output;
    EXPECT_EQ(first.marks, second.marks) << "the mutating calls are not deterministic";
    EXPECT_EQ(first.calls, second.calls) << "the mutating calls are not deterministic";
    return first;
  }

  // Kills the scenario at every call from `first` on until a run ends normally, verifying
  // each kill; returns the number of kills.
  int Sweep(const std::string& scenario, const std::string& from, std::uint64_t first,
            std::optional<UpdateFaultPoint> failure = std::nullopt) {
    int kills = 0;
    for (std::uint64_t k = first;; ++k) {
      ResetWork(from);
      const HarnessRun run = Harness(scenario, k, std::nullopt, failure);
      if (run.exitCode == 0) {
        VerifyRecovered(scenario + " ran to its end");
        return kills;
      }
      if (run.signal != SIGKILL) {
        ADD_FAILURE() << scenario << " at call " << k << " failed instead of dying:\n"
                      << run.output;
        return kills;
      }
      ++kills;
      VerifyRecovered(scenario + " killed before call " + std::to_string(k));
      if (HasFailure()) return kills;
    }
  }

  int SweepFaultPoints(const std::string& scenario, const std::vector<UpdateFaultPoint>& points) {
    int kills = 0;
    for (const UpdateFaultPoint point : points) {
      ResetWork(pristine);
      const HarnessRun run = Harness(scenario, 0, point);
      EXPECT_EQ(run.signal, SIGKILL) << run.output;
      ++kills;
      VerifyRecovered(scenario + " killed at fault point " +
                      std::to_string(static_cast<int>(point)));
    }
    return kills;
  }

  // What every kill must leave once a new transaction object has recovered.
  void VerifyRecovered(const std::string& context) {
    SCOPED_TRACE(context);
    const UpdateLayout layout(install, userData);
    const ComponentPointerStore pointers(install);
    // Past the commit point unless a rollback after a failed commit has already put the
    // pointer back.
    const bool atNext =
        ComponentPointerStore::MapsEqual(pointers.Read(pointers.CurrentPath()), NextMap());
    bool committed = false;
    for (const std::string& id : JournalIds(install)) {
      const UpdatePhase phase = UpdateJournal::ReadJournal(layout, TxId(id)).Phase;
      committed = committed || (phase == UpdatePhase::Healthy && atNext) ||
                  phase == UpdatePhase::CleanupComplete;
    }

    ASSERT_EQ(FailureOf([&] { UpdateTransaction(layout, client); }), "");

    for (const std::string& id : JournalIds(install)) {
      const UpdatePhase phase = UpdateJournal::ReadJournal(layout, TxId(id)).Phase;
      EXPECT_TRUE(phase == (committed ? UpdatePhase::CleanupComplete : UpdatePhase::RolledBack))
          << "journal " << id << " ends " << WrittenName(phase);
    }
    const ComponentMap current = pointers.Read(pointers.CurrentPath());
    EXPECT_TRUE(ComponentPointerStore::MapsEqual(current, committed ? NextMap() : BaseMap()));
    if (committed) {
      EXPECT_TRUE(
          ComponentPointerStore::MapsEqual(pointers.Read(pointers.PreviousPath()), BaseMap()));
    }

    // The install root: the versions that were there, untouched, plus the new ones exactly
    // when committed; besides them only what the engine leaves by design. No temporary file
    // of a write cut short and no staging tree outlives the recovery.
    const Snapshot now = TakeSnapshot(install);
    Snapshot expected;
    for (const auto& [path, content] : baseInstall) {
      if (path != "current.json") expected.emplace(path, content);
    }
    std::set<std::string> allowedEmpty;
    for (const std::string& root : NewRoots) {
      const fs::path componentDirectory = fs::path(root).parent_path();
      for (fs::path parent = componentDirectory; !parent.empty(); parent = parent.parent_path()) {
        if (baseInstall.contains(parent.string())) continue;
        if (committed) {
          expected.emplace(parent.string(), "<dir>");
        } else if (parent != componentDirectory) {
          // A rollback removes the component directory it empties, not the ones above it.
          allowedEmpty.insert(parent.string());
        }
      }
      if (!committed) continue;
      expected.emplace(root, "<dir>");
      for (const auto& [relative, content] : ReleaseVersions.at(root)) {
        for (fs::path part = fs::path(root) / relative; part != fs::path(root);
             part = part.parent_path()) {
          expected.emplace(part.string(), "<dir>");
        }
        expected[root + "/" + relative] = content;
      }
    }
    for (const auto& [path, content] : now) {
      const fs::path entry(path);
      const std::string parent = entry.parent_path().string();
      if (path == "current.json" || path == "previous.json") continue;
      if (path == "update" || path == "update/staging" || path == "update/transactions") continue;
      if (parent == "update/transactions" && path.ends_with(".json")) continue;
      if (const auto found = expected.find(path); found != expected.end()) {
        EXPECT_EQ(content, found->second) << path;
        continue;
      }
      if (content == "<dir>" && allowedEmpty.contains(path) &&
          std::all_of(now.begin(), now.end(), [&](const auto& other) {
            return !other.first.starts_with(path + "/") ||
                   (other.second == "<dir>" && allowedEmpty.contains(other.first));
          })) {
        continue;  // the parent made for a new component, never used
      }
      ADD_FAILURE() << "unexpected entry " << path;
    }
    for (const auto& [path, content] : expected) {
      EXPECT_TRUE(now.contains(path)) << "missing " << path;
    }
    EXPECT_TRUE(fs::perms::none !=
                (fs::status(install + "/runtime/electron/1.0.0/electron.exe").permissions() &
                 fs::perms::owner_exec));

    // The user data: the candidate's when committed, else byte for byte as before; no backup.
    const Snapshot userNow = TakeSnapshot(userData);
    Snapshot userFiles;
    for (const auto& [path, content] : userNow) {
      if (path == "update-backups" && content == "<dir>") continue;
      if (path.starts_with("update-backups/")) {
        ADD_FAILURE() << "a backup is left: " << path;
        continue;
      }
      userFiles.emplace(path, content);
    }
    EXPECT_EQ(userFiles, committed ? candidateUserData : baseUserData);

    // Recovered for good: another construction changes nothing.
    MutationRecorder mutations;
    EXPECT_EQ(FailureOf([&] { UpdateTransaction(layout, client); }), "");
    EXPECT_TRUE(mutations.Paths().empty()) << "a second recovery wrote " << mutations.Paths()[0];
  }

  MemoryScratch scratch;
  TempDirectory temp;
  const std::string work = temp / "work";
  const std::string install = work + "/install";
  const std::string userData = work + "/user-data";
  const std::string pristine = temp / "pristine";
  const std::string seed = temp / "seed";
  const std::string release = temp / "release";
  ScriptedHttpServer server;
  std::shared_ptr<Vorn::Platform::IHttpClient> client = Vorn::Platform::CreateHttpClient();
  Snapshot baseInstall;
  Snapshot baseUserData;
  Snapshot candidateUserData;
};

TEST_F(UpdateTransactionKillSweep, PrepareActivateAndCommitSurviveAKillAtEveryCall) {
  const HarnessRun counted = CountingRun("update", pristine);
  ASSERT_FALSE(HasFailure());
  const int kills = Sweep("update", pristine, 1) +
                    SweepFaultPoints("update", {UpdateFaultPoint::AfterUserDataBackup,
                                                UpdateFaultPoint::BeforePointerActivation,
                                                UpdateFaultPoint::AfterPointerActivation,
                                                UpdateFaultPoint::AfterHealthyJournal});
  EXPECT_EQ(static_cast<std::uint64_t>(kills), *counted.calls + 4);
  std::cout << "kill points covered (prepare " << counted.marks.at("prepared") << ", activate "
            << counted.marks.at("activated") - counted.marks.at("prepared") << ", commit "
            << *counted.calls - counted.marks.at("candidate") << ", fault points 4): " << kills
            << std::endl;
}

TEST_F(UpdateTransactionKillSweep, ARollbackBeforeTheCommitPointSurvivesAKillAtEveryCall) {
  const HarnessRun counted = CountingRun("rollback", pristine);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t start = counted.marks.at("candidate");
  const int kills = Sweep("rollback", pristine, start + 1) +
                    SweepFaultPoints("rollback", {UpdateFaultPoint::BeforeUserDataRestore,
                                                  UpdateFaultPoint::AfterUserDataRestore});
  EXPECT_EQ(static_cast<std::uint64_t>(kills), *counted.calls - start + 2);
  std::cout << "kill points covered (rollback " << *counted.calls - start
            << ", fault points 2): " << kills << std::endl;
}

TEST_F(UpdateTransactionKillSweep, RecoverySurvivesAKillAtEveryCallOfItsOwn) {
  // Three states to recover from: activated with the candidate's data in place (rolled
  // back), healthy before its clean-up (finished), and healthy after a failed commit whose
  // rollback was killed once it had put the pointer back (rolled back).
  const HarnessRun counted = CountingRun("update", pristine);
  ASSERT_FALSE(HasFailure());
  const HarnessRun failedCommit =
      CountingRun("commit-rollback", pristine, UpdateFaultPoint::AfterHealthyJournal);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(failedCommit.marks.contains("pointer-rolled-back")) << failedCommit.output;
  struct Seed {
    const char* name;
    const char* scenario;
    std::uint64_t killAt;
    std::optional<UpdateFaultPoint> fault;
    std::optional<UpdateFaultPoint> failure;
    UpdatePhase phase;
  };
  const Seed seeds[] = {
      {"activated", "update", counted.marks.at("candidate") + 1, std::nullopt, std::nullopt,
       UpdatePhase::Activated},
      {"healthy", "update", 0, UpdateFaultPoint::AfterHealthyJournal, std::nullopt,
       UpdatePhase::Healthy},
      {"healthy, rolled back past its pointer", "commit-rollback",
       failedCommit.marks.at("pointer-rolled-back") + 1, std::nullopt,
       UpdateFaultPoint::AfterHealthyJournal, UpdatePhase::Healthy},
  };
  int total = 0;
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ResetWork(pristine);
    const HarnessRun made = Harness(s.scenario, s.killAt, s.fault, s.failure);
    ASSERT_EQ(made.signal, SIGKILL) << made.output;
    const auto ids = JournalIds(install);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(UpdateJournal::ReadJournal(UpdateLayout(install, userData), TxId(ids[0])).Phase,
              s.phase);
    SaveWork(seed);

    const HarnessRun recovery = CountingRun("recover", seed);
    ASSERT_FALSE(HasFailure());
    const int kills = Sweep("recover", seed, 1);
    EXPECT_EQ(static_cast<std::uint64_t>(kills), *recovery.calls);
    std::cout << "kill points covered (recovery of the " << s.name << " transaction): " << kills
              << std::endl;
    total += kills;
  }
  EXPECT_GT(total, 0);
}

TEST_F(UpdateTransactionKillSweep, ARollbackAfterAFailedCommitSurvivesAKillAtEveryCall) {
  // Past the commit point, a kill anywhere in the rollback must leave either the commit
  // finished with the candidate's data whole or the rollback finished with the data as it
  // was: never a half-restored user data whose backup recovery then deletes.
  const HarnessRun counted =
      CountingRun("commit-rollback", pristine, UpdateFaultPoint::AfterHealthyJournal);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t start = counted.marks.at("commit-failed");
  const int kills =
      Sweep("commit-rollback", pristine, start + 1, UpdateFaultPoint::AfterHealthyJournal);
  EXPECT_EQ(static_cast<std::uint64_t>(kills), *counted.calls - start);
  std::cout << "kill points covered (rollback after a failed commit): " << kills << std::endl;
}

TEST_F(UpdateTransactionKillSweep, ARollbackAfterAFailedCommitKilledPastItsPointerEndsRolledBack) {
  // The commit writes "healthy" and fails; the rollback that follows restores the user data,
  // puts the pointer back and is killed before it can end the journal.
  const HarnessRun counted =
      CountingRun("commit-rollback", pristine, UpdateFaultPoint::AfterHealthyJournal);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(counted.marks.contains("pointer-rolled-back")) << counted.output;
  ResetWork(pristine);
  const HarnessRun killed = Harness("commit-rollback", counted.marks.at("pointer-rolled-back") + 1,
                                    std::nullopt, UpdateFaultPoint::AfterHealthyJournal);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  const auto ids = JournalIds(install);
  ASSERT_EQ(ids.size(), 1u);
  const UpdateLayout layout(install, userData);
  ASSERT_EQ(UpdateJournal::ReadJournal(layout, TxId(ids[0])).Phase, UpdatePhase::Healthy);
  const ComponentPointerStore pointers(install);
  ASSERT_TRUE(ComponentPointerStore::MapsEqual(pointers.Read(pointers.CurrentPath()), BaseMap()));

  // Recovered to "rolled-back": the previous versions active, the user data byte for byte as
  // before the activation, no backup, no new version and no directory made for one.
  VerifyRecovered("recovered");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(UpdateJournal::ReadJournal(layout, TxId(ids[0])).Phase, UpdatePhase::RolledBack);
  EXPECT_FALSE(fs::exists(install + "/models/whisper"));

  // And the installation is not stuck: the next update runs to its commit.
  const HarnessRun next = Harness("update", 0);
  EXPECT_EQ(next.exitCode, 0) << next.output;
  EXPECT_TRUE(ComponentPointerStore::MapsEqual(pointers.Read(pointers.CurrentPath()), NextMap()));
  for (const std::string& id : JournalIds(install)) {
    EXPECT_EQ(UpdateJournal::ReadJournal(layout, TxId(id)).Phase,
              id == ids[0] ? UpdatePhase::RolledBack : UpdatePhase::CleanupComplete);
  }
  EXPECT_EQ(JournalIds(install).size(), 2u);
  EXPECT_EQ(TakeSnapshot(userData).at("vorn.env"), "A=2");
}

}  // namespace
