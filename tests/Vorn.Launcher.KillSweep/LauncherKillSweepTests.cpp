// Crash safety of the real executable: the kill-sweep launcher (the test launcher with a
// mutation observer in front of it) dies by SIGKILL just before its k-th call that changes
// the disk. Swept are "update" from the moment its recovery marker is in place (activation
// begins) to its exit, and the cold recovery of "launch" from states that such a kill
// leaves. After each kill the candidate is ended, "launch" runs, and the installation must
// hold the old or the new release (the new one only when the journal had reached
// "healthy" with the pointer switched, or "cleanup-complete"), the user data as before the
// activation or as the candidate left it, no marker, no temporary file of the launcher's
// own documents, every journal ended, and the next "update" must not be refused.
//
// With a release that carries a new launcher, "update" runs from the installed entry point
// and is killed at every call from its commit (the journal's "healthy" rename) to its exit;
// then "launch" must bring the entry point to the active launcher component's executable
// through the deferred replacement, complete the update session and leave no hand-off file,
// and the next "update" must find nothing to do.
//
// The update road includes health supervision; the candidate reports its health at once.
// In CI the sweep takes every kStride-th call and, always, the first and last call of every
// stage (the calls on either side of each rename, which is how every document, pointer and
// version of the road is put in place); VORN_FULL_KILL_SWEEP=1 takes every call.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/LauncherUpdateRoad.h"
#include "Support/NginxServer.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Process.h"

using namespace Vorn::Testing;
namespace fs = std::filesystem;

namespace {

const std::string kLauncher = VORN_KILL_SWEEP_LAUNCHER;
const std::string kFakeElectron = VORN_FAKE_ELECTRON;

// The candidate changes a managed user-data file, moves the session on and proves its
// health at once; it keeps running, as the real application does.
const std::vector<std::string> kCandidate = {"user-data-write vorn-memory.json",
                                             "session-phase health-checking", "health json",
                                             "lifetime stay"};

// Every kStride-th call in CI, besides the first and last of every stage: every call of
// both sweeps takes about four and a half minutes, a third of them (with the stages' ends,
// about half) under two.
constexpr std::uint64_t kStride = 3;

bool FullSweep() {
  const char* full = std::getenv("VORN_FULL_KILL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// One line of the kill-sweep launcher's log: a counted call, or ("to") a rename's target.
struct MutationCall {
  std::uint64_t number = 0;
  std::string kind;
  std::string path;
};

std::vector<MutationCall> ReadMutationLog(const std::string& path) {
  std::vector<MutationCall> calls;
  if (!PathExists(path)) return calls;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    calls.push_back({std::stoull(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1)});
  }
  return calls;
}

std::uint64_t CountOf(const std::vector<MutationCall>& calls) {
  std::uint64_t count = 0;
  for (const auto& call : calls) count = std::max(count, call.number);
  return count;
}

// The calls' kinds in order: paths hold the transaction's random id, kinds do not.
std::vector<std::string> KindsOf(const std::vector<MutationCall>& calls) {
  std::vector<std::string> kinds;
  for (const auto& call : calls) kinds.push_back(call.kind);
  return kinds;
}

// The calls to kill at: all of them in a full sweep; otherwise every kStride-th, the first
// and the last, and the calls on either side of every rename.
std::vector<std::uint64_t> KillPoints(const std::vector<MutationCall>& calls) {
  const std::uint64_t count = CountOf(calls);
  std::set<std::uint64_t> points;
  const std::uint64_t stride = FullSweep() ? 1 : kStride;
  for (std::uint64_t k = 1; k <= count; k += stride) points.insert(k);
  points.insert(count);
  for (const auto& call : calls) {
    if (call.kind != "to") continue;
    points.insert(call.number);
    if (call.number < count) points.insert(call.number + 1);
  }
  points.erase(0);
  return {points.begin(), points.end()};
}

// The fake application's own temporary name: "<name>.<its pid>.tmp".
bool IsCandidateTemporary(const std::string& name) {
  if (!name.ends_with(".tmp")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const auto dot = stem.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < stem.size() &&
         stem.find_first_not_of("0123456789", dot + 1) == std::string::npos;
}

std::string JsonMember(const std::string& path, const std::string& name) {
  const auto document = Vorn::Platform::Json::JsonDocument::Parse(ReadFile(path));
  const auto* value = document.Root().Find(name);
  return value != nullptr && value->IsString() ? value->GetString() : "(absent)";
}

class LauncherKillSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutSampleInstallation(root, kFakeElectron);
    MakeDirectories(userData);
    for (const auto& [name, content] : SampleUserData()) {
      WriteFile(userData + "/" + name, content);
    }
    WriteFile(userData + "/update-session.json", SampleSessionDocument);
    server.ClearUploadRoot();
    std::optional<std::string> newLauncher;
    if (handOff) {
      // The update runs from the installed entry point, which the release's launcher is to
      // replace; an ELF file ignores trailing bytes, so the new one differs only in its hash.
      fs::copy_file(kLauncher, entryPoint);
      fs::permissions(entryPoint, fs::perms::owner_all, fs::perm_options::add);
      newLauncher = temp / "new-launcher";
      WriteFile(*newLauncher, ReadFile(kLauncher) + "new launcher");
      updater = entryPoint;
    }
    PublishSampleRelease(server, root, temp / "source", "1.1.0", kCandidate, newLauncher);
    MakeDirectories(records);
    MakeDirectories(launchRecords);
    // What the application started by "launch" takes as its user data, so that it never
    // touches the data under test.
    MakeDirectories(temp / "config");
    fs::copy(work, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void TearDown() override { StopApplications(); }

  void Reset(const std::string& from) {
    StopApplications();
    fs::remove_all(work);
    fs::copy(from, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void Save(const std::string& to) {
    fs::remove_all(to);
    fs::copy(work, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Ends the applications by their recorded pids, with their process groups, and then
  // anything else running from the installation (a candidate started just before the
  // launcher died may not have recorded itself yet); forgets the records.
  void StopApplications() {
    for (const std::string& directory : {records, launchRecords}) {
      if (!fs::exists(directory)) continue;
      for (const auto& entry : fs::directory_iterator(directory)) {
        if (auto record = ReadFakeElectronRecord(entry.path().string())) {
          if (auto process = Vorn::Platform::Process::Open(record->ProcessId)) {
            process->KillTree();
            process->WaitForExit(
                Vorn::Platform::CancellationToken::None().WithTimeout(std::chrono::seconds(20)));
          }
        }
        fs::remove(entry.path());
      }
    }
    KillEverythingRunningFrom(root);
  }

  // The environment of one run of the kill-sweep launcher; the log starts empty.
  std::vector<std::string> Environment(std::optional<std::uint64_t> killAt, bool fromMarker,
                                       const std::string& recordDirectory) const {
    std::vector<std::string> environment = {
        std::string(FakeElectronProtocol::RecordVariable) + "=" + recordDirectory + "/",
        "XDG_CONFIG_HOME=" + (temp / "config")};
    if (killAt) environment.push_back("VORN_KILL_SWEEP_AT=" + std::to_string(*killAt));
    fs::remove(log);
    environment.push_back("VORN_KILL_SWEEP_LOG=" + log);
    if (fromMarker) {
      environment.push_back("VORN_KILL_SWEEP_COUNT_FROM=" + root + "/update/recovery-required");
    }
    return environment;
  }

  LauncherUpdateOutcome Update(std::optional<std::uint64_t> killAt = std::nullopt) {
    return RunUpdateAsApplication(updater, root, userData, Environment(killAt, true, records));
  }
  ChildResult Launch(std::optional<std::uint64_t> killAt = std::nullopt) {
    return RunChild({kLauncher, "launch", "--install-root", root}, temp.Path(),
                    ChildOutput::RegularFile, Environment(killAt, false, launchRecords));
  }

  // A run to its end, twice from the same state: the calls must be the same.
  std::vector<MutationCall> CountedUpdate() {
    std::vector<MutationCall> runs[2];
    for (auto& calls : runs) {
      Reset(pristine);
      const LauncherUpdateOutcome outcome = Update();
      EXPECT_EQ(outcome.exitCode, 0);
      EXPECT_EQ(outcome.events.empty() ? "" : LauncherEventName(outcome.events.back()), "healthy");
      calls = ReadMutationLog(log);
    }
    EXPECT_EQ(KindsOf(runs[0]), KindsOf(runs[1])) << "the update's calls are not deterministic";
    EXPECT_GT(CountOf(runs[0]), 0u);
    return runs[0];
  }
  std::vector<MutationCall> CountedLaunch(const std::string& from) {
    std::vector<MutationCall> runs[2];
    for (auto& calls : runs) {
      Reset(from);
      const ChildResult result = Launch();
      EXPECT_EQ(result.exitCode, 0) << result.output;
      calls = ReadMutationLog(log);
    }
    EXPECT_EQ(KindsOf(runs[0]), KindsOf(runs[1])) << "the launch's calls are not deterministic";
    return runs[0];
  }

  // The renames of a counted update that put "current.json" in place and, after it, each
  // journal phase ("activated", then "healthy", ...): the calls that mark activation's states.
  struct Renames {
    std::uint64_t pointer = 0;
    std::vector<std::uint64_t> journals;
  };
  Renames ActivationRenames(const std::vector<MutationCall>& counted) const {
    Renames renames;
    for (const auto& call : counted) {
      if (call.kind != "to") continue;
      if (call.path == root + "/current.json") renames.pointer = call.number;
      if (renames.pointer != 0 && call.path.starts_with(root + "/update/transactions/")) {
        renames.journals.push_back(call.number);
      }
    }
    return renames;
  }

  std::vector<std::string> JournalPaths() const {
    std::vector<std::string> paths;
    const std::string directory = root + "/update/transactions";
    if (!fs::exists(directory)) return paths;
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().extension() == ".json") paths.push_back(entry.path().string());
    }
    return paths;
  }
  bool NamesNewVersion() const {
    return ReadFile(root + "/current.json").find("\"app/main/1.1.0\"") != std::string::npos;
  }
  // Whether the state now is past the commit point: the journal says "healthy" with the
  // pointer switched, or "cleanup-complete".
  bool Committed() const {
    for (const std::string& path : JournalPaths()) {
      const std::string phase = JsonMember(path, "phase");
      if (phase == "cleanup-complete" || (phase == "healthy" && NamesNewVersion())) return true;
    }
    return false;
  }
  // The candidate's pid, from its record, while it is still there.
  std::optional<int> CandidatePid() {
    if (auto record = ReadFakeElectronRecord(records + "/1.1.0.record")) return record->ProcessId;
    return std::nullopt;
  }

  // The user's files. Left out: the session document; the launcher's temporaries of it,
  // which ExpectNoLauncherTemporaries fails on; and the candidate's own temporaries of its
  // writes cut short, which only the application could clean up, counted in `strays`.
  std::map<std::string, std::string> UserFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(userData)) {
      const std::string relative = fs::relative(entry.path(), userData).string();
      if (relative == "update-session.json" || entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      if (Vorn::Platform::FileSystem::TemporaryFileStem(name, ".tmp") ==
          std::optional<std::string_view>("update-session.json")) {
        continue;
      }
      if (IsCandidateTemporary(name)) {
        ++strays;
        continue;
      }
      files[relative] = ReadFile(entry.path().string());
    }
    return files;
  }
  std::vector<std::string> Markers() const { return RecoveryMarkers(root); }

  // What every kill must leave once "launch" has run: `committed` is whether the state the
  // kill left was past the commit point, `candidate` the pid of the candidate that ran.
  void VerifyRecovered(const std::string& context, bool committed, std::optional<int> candidate) {
    SCOPED_TRACE(context);
    const ChildResult launch = Launch();
    EXPECT_EQ(launch.exitCode, 0) << launch.output;
    StopApplications();

    EXPECT_EQ(NamesNewVersion(), committed) << ReadFile(root + "/current.json");
    EXPECT_EQ(fs::exists(root + "/app/main/1.1.0"), committed);
    ExpectSettled(committed, candidate);
  }

  // What every recovery must leave besides the release itself: no marker, every journal
  // ended, the user data as before the activation or as the candidate left it, none of the
  // launcher's temporaries, and a next "update" that runs ("up-to-date" once committed).
  void ExpectSettled(bool committed, std::optional<int> candidate) {
    EXPECT_TRUE(Markers().empty()) << Markers()[0];
    for (const std::string& path : JournalPaths()) {
      EXPECT_EQ(JsonMember(path, "phase"), committed ? "cleanup-complete" : "rolled-back") << path;
    }
    auto expected = SampleUserData();
    if (committed) {
      ASSERT_TRUE(candidate) << "committed without a candidate";
      expected["vorn-memory.json"] =
          "vorn-memory.json written by the candidate " + std::to_string(*candidate) + "\n";
    }
    // No backup outlives the recovery either: it would show here as a file of its own.
    EXPECT_EQ(UserFiles(), expected);
    ExpectNoLauncherTemporaries(root, userData);

    WriteFile(userData + "/update-session.json", SampleSessionDocument);
    const LauncherUpdateOutcome next = Update();
    EXPECT_EQ(next.exitCode, 0);
    ASSERT_FALSE(next.events.empty());
    EXPECT_EQ(LauncherEventName(next.events.back()), committed ? "up-to-date" : "healthy")
        << next.events.back();
    StopApplications();
  }

  // Kills "update" before call k (counted from its marker); returns whether it died there.
  bool KillUpdateAt(std::uint64_t k) {
    Reset(pristine);
    const LauncherUpdateOutcome outcome = Update(k);
    EXPECT_EQ(outcome.signal, SIGKILL) << "update at call " << k << " ended with "
                                       << (outcome.events.empty() ? "" : outcome.events.back());
    return outcome.signal == SIGKILL;
  }

  // Whether the release carries a new launcher; set before SetUp.
  bool handOff = false;
  NginxServer& server = NginxServer::Shared();
  MemoryScratch scratch;
  TempDirectory temp;
  const std::string work = temp / "work";
  const std::string root = work + "/install";
  const std::string entryPoint = root + "/Vorn.Launcher.exe";
  // The launcher that runs "update".
  std::string updater = kLauncher;
  const std::string userData = work + "/user data";
  const std::string pristine = temp / "pristine";
  const std::string records = temp / "records";
  const std::string launchRecords = temp / "launch-records";
  const std::string log = temp / "mutations.log";
  int strays = 0;
};

}  // namespace

TEST_F(LauncherKillSweep, AnUpdateKilledAnywhereFromActivationToItsExitIsRecoveredByLaunch) {
  const std::vector<MutationCall> counted = CountedUpdate();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::uint64_t> points = KillPoints(counted);
  int committed = 0;
  for (const std::uint64_t k : points) {
    if (!KillUpdateAt(k)) break;
    const bool past = Committed();
    const std::optional<int> candidate = CandidatePid();
    StopApplications();
    VerifyRecovered("update killed before call " + std::to_string(k), past, candidate);
    if (HasFailure()) break;
    committed += past ? 1 : 0;
  }
  std::cout << "update killed at " << points.size() << " of " << CountOf(counted)
            << " calls from activation on; " << committed << " recovered as committed; " << strays
            << " temporary files of the candidate's writes cut short left in the user data"
            << std::endl;
}

TEST_F(LauncherKillSweep, AColdRecoveryKilledAtAnyOfItsCallsIsFinishedByTheNextLaunch) {
  const std::vector<MutationCall> counted = CountedUpdate();
  ASSERT_FALSE(HasFailure());
  // States an update killed during activation leaves: just after its marker, just after
  // the pointer switch, with the journal at "activated" and the candidate running, and with
  // the journal at "healthy".
  const auto [pointer, journals] = ActivationRenames(counted);
  ASSERT_NE(pointer, 0u);
  ASSERT_GE(journals.size(), 2u);
  const std::pair<const char*, std::uint64_t> seeds[] = {
      {"marker written", 1},
      {"pointer switched", pointer + 1},
      {"activated", journals[0] + 1},
      {"healthy", journals[1] + 1},
  };
  const std::string seed = temp / "seed";
  int kills = 0;
  for (const auto& [name, killAt] : seeds) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(KillUpdateAt(killAt));
    const bool committed = Committed();
    const std::optional<int> candidate = CandidatePid();
    StopApplications();
    ASSERT_EQ(Markers().size(), 1u);
    Save(seed);

    const std::vector<MutationCall> recovery = CountedLaunch(seed);
    ASSERT_FALSE(HasFailure());
    for (const std::uint64_t k : KillPoints(recovery)) {
      Reset(seed);
      const ChildResult killed = Launch(k);
      ASSERT_EQ(killed.signal, SIGKILL) << "launch at call " << k << ":\n" << killed.output;
      StopApplications();
      VerifyRecovered(
          std::string("launch from \"") + name + "\" killed before call " + std::to_string(k),
          committed, candidate);
      if (HasFailure()) return;
      ++kills;
    }
    std::cout << "launch from \"" << name << "\" killed at " << KillPoints(recovery).size()
              << " of " << CountOf(recovery) << " calls; " << strays
              << " temporary files of the candidate's writes cut short left in the user data so far"
              << std::endl;
  }
  EXPECT_GT(kills, 0);
}

namespace {

class LauncherHandOffKillSweep : public LauncherKillSweep {
 protected:
  LauncherHandOffKillSweep() { handOff = true; }

  // The new launcher runs "replace-launcher" from its component directory, on its own once
  // the launcher that started it has gone: it must end before anything running from the
  // installation is killed, or the sweep would cut the replacement short itself.
  void WaitForReplacements() {
    const std::string launchers = root + "/launcher/";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool running = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", error);
        if (!error && executable.string().starts_with(launchers)) running = true;
      }
      if (!running) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "a replace-launcher process still runs after 60 seconds";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string ActiveLauncherExecutable() const {
    const std::string current = ReadFile(root + "/current.json");
    const std::string name = "\"launcher/";
    const auto start = current.find(name);
    if (start == std::string::npos) return "(no launcher in current.json)";
    const auto end = current.find('"', start + 1);
    return root + "/" + current.substr(start + 1, end - start - 1) + "/Vorn.Launcher.exe";
  }

  std::vector<std::string> HandOffFiles() const {
    std::vector<std::string> names;
    const std::string directory = root + "/update/launcher-replacement";
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // A run to its end, twice from the same state: the calls must be the same. The old
  // launcher's last own event is "health-checking"; the new one reports after it.
  std::vector<MutationCall> CountedHandOff() {
    std::vector<MutationCall> runs[2];
    for (auto& calls : runs) {
      Reset(pristine);
      const LauncherUpdateOutcome outcome = Update();
      EXPECT_EQ(outcome.exitCode, 0);
      for (const auto& line : outcome.events) {
        EXPECT_NE(LauncherEventName(line), "error") << line;
      }
      calls = ReadMutationLog(log);
      WaitForReplacements();
      EXPECT_EQ(ReadFile(entryPoint), ReadFile(ActiveLauncherExecutable()));
    }
    EXPECT_EQ(KindsOf(runs[0]), KindsOf(runs[1])) << "the update's calls are not deterministic";
    EXPECT_GT(CountOf(runs[0]), 0u);
    return runs[0];
  }

  // What every kill after the commit must leave once "launch" and the replacement it starts
  // have run.
  void VerifyHandedOver(const std::string& context, std::optional<int> candidate) {
    SCOPED_TRACE(context);
    WaitForReplacements();
    StopApplications();
    const ChildResult launch = Launch();
    EXPECT_EQ(launch.exitCode, 0) << launch.output;
    WaitForReplacements();
    StopApplications();

    EXPECT_TRUE(NamesNewVersion()) << ReadFile(root + "/current.json");
    EXPECT_TRUE(ReadFile(entryPoint) == ReadFile(ActiveLauncherExecutable()))
        << "the entry point is not " << ActiveLauncherExecutable();
    EXPECT_EQ(JsonMember(userData + "/update-session.json", "phase"), "complete");
    EXPECT_TRUE(HandOffFiles().empty()) << HandOffFiles()[0];
    ExpectSettled(true, candidate);
  }
};

}  // namespace

TEST_F(LauncherHandOffKillSweep, AnUpdateKilledBetweenItsCommitAndItsExitIsHandedOverByLaunch) {
  const std::vector<MutationCall> counted = CountedHandOff();
  ASSERT_FALSE(HasFailure());
  // The commit is the rename of the journal to "healthy", the second journal write after the
  // pointer switch.
  const auto [pointer, journals] = ActivationRenames(counted);
  ASSERT_NE(pointer, 0u);
  ASSERT_GE(journals.size(), 2u);
  const std::uint64_t commit = journals[1];
  std::vector<std::uint64_t> points;
  for (const std::uint64_t k : KillPoints(counted)) {
    if (k > commit) points.push_back(k);
  }
  if (points.empty() || points.front() != commit + 1) points.insert(points.begin(), commit + 1);
  for (const std::uint64_t k : points) {
    if (!KillUpdateAt(k)) break;
    ASSERT_TRUE(Committed()) << "update killed before call " << k;
    const std::optional<int> candidate = CandidatePid();
    const auto call = std::find_if(counted.begin(), counted.end(),
                                   [k](const MutationCall& c) { return c.number == k; });
    VerifyHandedOver("update killed before call " + std::to_string(k) + " (" + call->kind + " " +
                         call->path + ")",
                     candidate);
    if (HasFailure()) break;
  }
  std::cout << "update with a new launcher killed at " << points.size() << " of "
            << CountOf(counted) - commit << " calls from its commit on" << std::endl;
}
