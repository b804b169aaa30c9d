// Recovery and rollback decided from hand-written journals, pointer documents and backups:
// every state a crash can leave, as the constructor of a transaction finds it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Support/Unprivileged.h"
#include "UpdateTransactionFixture.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"
#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing::Transactions;
using namespace Vorn::Testing;

namespace {

const std::string Id = "0123456789abcdef0123456789abcdef";

enum class Pointer { Previous, Next, Missing, Third };

const char* NameOf(Pointer pointer) {
  switch (pointer) {
    case Pointer::Previous:
      return "previous";
    case Pointer::Next:
      return "next";
    case Pointer::Missing:
      return "missing";
    case Pointer::Third:
      return "third";
  }
  return "";
}

// An install root in the middle of an update of "app/main" from 1.0.0 to 2.0.0: both version
// directories, a staging tree, and user data that the candidate has changed since its backup.
class Scene {
 public:
  Scene() {
    WriteFiles(install + "/app/main/1.0.0", {{"index.js", "main-1"}});
    WriteFiles(install + "/app/main/2.0.0", {{"index.js", "main-2"}});
    WriteFiles(install + "/runtime/electron/1.0.0", {{"electron.exe", "electron-1"}});
    WriteFiles(install + "/update/staging/" + Id + "/downloads", {{"x", "x"}});
    WriteFiles(userData, {{"vorn.env", "A=1"}, {"vorn-memory.json", "{}"}});
  }

  ComponentMap MapAt(Pointer pointer) const {
    const std::string main = pointer == Pointer::Next    ? "app/main/2.0.0"
                             : pointer == Pointer::Third ? "app/main/0.9.0"
                                                         : "app/main/1.0.0";
    return MapOf(install, {{"app/main", main}, {"runtime/electron", "runtime/electron/1.0.0"}});
  }

  void Journal(const std::string& id, UpdatePhase phase,
               std::vector<std::optional<std::string>> reused = {}) const {
    UpdateJournal::WriteJournal(layout, UpdateJournal{.TransactionId = TxId(id),
                                                      .Phase = phase,
                                                      .Previous = MapAt(Pointer::Previous),
                                                      .Next = MapAt(Pointer::Next),
                                                      .ReusedComponentRoots = std::move(reused)});
  }
  UpdatePhase PhaseOf(const std::string& id) const {
    return UpdateJournal::ReadJournal(layout, TxId(id)).Phase;
  }

  // "previous.json" accompanies a switched pointer, as activation leaves it.
  void SetPointer(Pointer pointer) const {
    if (pointer == Pointer::Missing) return;
    if (pointer != Pointer::Previous)
      WritePointer(install + "/previous.json", MapAt(Pointer::Previous));
    WritePointer(install + "/current.json", MapAt(pointer));
  }
  std::optional<Pointer> CurrentPointer() const {
    if (!PathExists(install + "/current.json")) return Pointer::Missing;
    const ComponentMap current = ComponentPointerStore(install).Read(install + "/current.json");
    for (const Pointer pointer : {Pointer::Previous, Pointer::Next, Pointer::Third}) {
      if (ComponentPointerStore::MapsEqual(current, MapAt(pointer))) return pointer;
    }
    return std::nullopt;
  }

  // A real backup of the data as it was, then the candidate's changes.
  void BackUpAndChangeUserData(bool keepBackup) const {
    UserDataBackupStore().Prepare(userData, TxId(Id));
    if (!keepBackup) UserDataBackupStore().Delete(userData, TxId(Id));
    WriteFile(userData + "/vorn.env", "A=candidate");
    WriteFile(userData + "/visual-watch.json", "{}");
  }
  bool UserDataRestored() const {
    return ReadFile(userData + "/vorn.env") == "A=1" &&
           !PathExists(userData + "/visual-watch.json");
  }
  bool BackupExists() const { return PathExists(userData + "/update-backups/" + Id); }
  bool StagingExists() const { return PathExists(install + "/update/staging/" + Id); }
  bool NewVersionExists() const { return PathExists(install + "/app/main/2.0.0/index.js"); }

  std::string Recover() const {
    return FailureOf([&] { UpdateTransaction(layout, Vorn::Platform::CreateHttpClient()); });
  }

  TempDirectory temp;
  const std::string install = temp / "install";
  const std::string userData = temp / "user-data";
  const UpdateLayout layout{install, userData};
};

const std::string OrphanBackup =
    "InvalidDataException: An assembled transaction cannot clean an orphan backup after its "
    "pointer changed.";
const std::string BackupMissing =
    "InvalidDataException: The user-data backup required for rollback is missing.";
const std::string Mismatch =
    "InvalidDataException: The current component pointer does not match the interrupted "
    "transaction.";
const std::string HealthyMismatch =
    "InvalidDataException: The healthy transaction does not match the current component pointer.";
const std::string Unprotected =
    "InvalidDataException: The current pointer changed before rollback data was protected.";

TEST(UpdateTransactionRecovery, BringsEachJournalStateToItsEndOrRefusesIt) {
  struct Case {
    UpdatePhase phase;
    Pointer pointer;
    bool backup;
    std::string failure;
    // What recovery leaves.
    UpdatePhase phaseAfter;
    Pointer pointerAfter;
    bool restored;
    bool newVersionKept;
  };
  using P = UpdatePhase;
  const Case cases[] = {
      {P::Created, Pointer::Previous, false, "", P::RolledBack, Pointer::Previous, false, false},
      {P::Downloaded, Pointer::Previous, false, "", P::RolledBack, Pointer::Previous, false, false},
      // An orphan backup is deleted, not restored.
      {P::Assembled, Pointer::Previous, true, "", P::RolledBack, Pointer::Previous, false, false},
      {P::Assembled, Pointer::Next, true, OrphanBackup, P::Assembled, Pointer::Next, false, true},
      {P::DataBackedUp, Pointer::Next, true, "", P::RolledBack, Pointer::Previous, true, false},
      {P::Activated, Pointer::Next, true, "", P::RolledBack, Pointer::Previous, true, false},
      // A rollback stopped after it had put the pointer back: restored once more.
      {P::Activated, Pointer::Previous, true, "", P::RolledBack, Pointer::Previous, true, false},
      // The new application never ran on the data, or the restore finished earlier.
      {P::DataBackedUp, Pointer::Previous, false, "", P::RolledBack, Pointer::Previous, false,
       false},
      {P::Activated, Pointer::Next, false, BackupMissing, P::Activated, Pointer::Next, false, true},
      {P::Healthy, Pointer::Next, true, "", P::CleanupComplete, Pointer::Next, false, true},
      // A rollback after a failed commit, stopped once it had put the pointer back: finished
      // as the rollback it is, restoring again while the backup is there.
      {P::Healthy, Pointer::Previous, true, "", P::RolledBack, Pointer::Previous, true, false},
      {P::Healthy, Pointer::Previous, false, "", P::RolledBack, Pointer::Previous, false, false},
      {P::Healthy, Pointer::Third, true, HealthyMismatch, P::Healthy, Pointer::Third, false, true},
      {P::Healthy, Pointer::Missing, true, HealthyMismatch, P::Healthy, Pointer::Missing, false,
       true},
      {P::Created, Pointer::Missing, false, Mismatch, P::Created, Pointer::Missing, false, true},
      {P::Created, Pointer::Third, false, Mismatch, P::Created, Pointer::Third, false, true},
      {P::Assembled, Pointer::Missing, false, OrphanBackup, P::Assembled, Pointer::Missing, false,
       true},
      // The backup is restored before the pointer is judged; that is not undone.
      {P::Activated, Pointer::Third, true, Mismatch, P::Activated, Pointer::Third, true, true},
      {P::Created, Pointer::Next, false, Unprotected, P::Created, Pointer::Next, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(WrittenName(c.phase)) + ", pointer " + NameOf(c.pointer) +
                 (c.backup ? ", backup" : ", no backup"));
    Scene scene;
    scene.SetPointer(c.pointer);
    scene.BackUpAndChangeUserData(c.backup);
    scene.Journal(Id, c.phase);

    EXPECT_EQ(scene.Recover(), c.failure);
    EXPECT_EQ(scene.PhaseOf(Id), c.phaseAfter);
    EXPECT_EQ(scene.CurrentPointer(), c.pointerAfter);
    EXPECT_EQ(scene.UserDataRestored(), c.restored);
    EXPECT_EQ(scene.NewVersionExists(), c.newVersionKept);
    EXPECT_TRUE(PathExists(scene.install + "/app/main/1.0.0/index.js"));
    if (c.failure.empty()) {
      EXPECT_FALSE(scene.StagingExists());
      EXPECT_FALSE(scene.BackupExists());
      // Finished: the next construction reads the journal and changes nothing.
      MutationRecorder mutations;
      EXPECT_EQ(scene.Recover(), "");
      EXPECT_TRUE(mutations.Paths().empty());
    } else {
      EXPECT_TRUE(scene.StagingExists());
      EXPECT_EQ(scene.BackupExists(), c.backup);
      // Journals are never deleted: every later construction fails the same way.
      EXPECT_EQ(scene.Recover(), c.failure);
    }
  }
}

TEST(UpdateTransactionRecovery, KeepsANextRootThatThePreviousPointerNames) {
  Scene scene;
  // An update back to the version before last: "previous.json" still names 2.0.0.
  WritePointer(scene.install + "/current.json", scene.MapAt(Pointer::Previous));
  WritePointer(scene.install + "/previous.json", scene.MapAt(Pointer::Next));
  scene.BackUpAndChangeUserData(true);
  scene.Journal(Id, UpdatePhase::DataBackedUp);
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_EQ(scene.PhaseOf(Id), UpdatePhase::RolledBack);
  EXPECT_TRUE(scene.NewVersionExists());
  EXPECT_TRUE(scene.UserDataRestored());
}

TEST(UpdateTransactionRecovery, NeverDeletesAReusedRoot) {
  Scene scene;
  scene.SetPointer(Pointer::Next);
  scene.BackUpAndChangeUserData(true);
  scene.Journal(Id, UpdatePhase::Activated, {"app/main/2.0.0"});
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_EQ(scene.PhaseOf(Id), UpdatePhase::RolledBack);
  EXPECT_EQ(scene.CurrentPointer(), Pointer::Previous);
  EXPECT_TRUE(scene.NewVersionExists());
}

TEST(UpdateTransactionRecovery, WalksTheJournalsInNameOrderAndStopsAtTheFirstFailure) {
  // A journal that cannot be read cannot be finished; whichever name sorts first decides
  // whether the other journal is reached.
  for (const bool failingFirst : {true, false}) {
    SCOPED_TRACE(failingFirst ? "failing journal first" : "failing journal last");
    Scene scene;
    scene.SetPointer(Pointer::Previous);
    const std::string failing = failingFirst ? "a" : "b";
    const std::string fine = failingFirst ? "b" : "a";
    scene.Journal(fine, UpdatePhase::Created);
    WriteFile(scene.install + "/update/transactions/" + failing + ".json", "{");
    const std::string unreadable =
        FailureOf([&] { UpdateJournal::ReadJournal(scene.layout, TxId(failing)); });
    ASSERT_NE(unreadable, "");
    EXPECT_EQ(scene.Recover(), unreadable);
    EXPECT_EQ(scene.PhaseOf(fine), failingFirst ? UpdatePhase::Created : UpdatePhase::RolledBack);
  }
}

TEST(UpdateTransactionRecovery, AJournalFileNameThatIsNoTransactionIdStopsRecovery) {
  Scene scene;
  scene.SetPointer(Pointer::Previous);
  scene.Journal("z", UpdatePhase::Created);
  // Only files ending in ".json" count; other files and directories are not looked at.
  WriteFile(scene.install + "/update/transactions/notes.txt", "x");
  WriteFiles(scene.install + "/update/transactions/folder.json", {{"x", "x"}});
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_EQ(scene.PhaseOf("z"), UpdatePhase::RolledBack);

  scene.Journal("z", UpdatePhase::Created);
  WriteFile(scene.install + "/update/transactions/has blank.JSON", "{}");
  EXPECT_EQ(scene.Recover(), "InvalidDataException: The update transaction ID is invalid.");
  EXPECT_EQ(scene.PhaseOf("z"), UpdatePhase::Created);
}

TEST(UpdateTransactionRecovery, LeavesFinishedJournalsAlone) {
  Scene scene;
  scene.SetPointer(Pointer::Next);
  scene.Journal(Id, UpdatePhase::RolledBack);
  scene.Journal("done", UpdatePhase::CleanupComplete);
  const Snapshot before = TakeSnapshot(scene.temp.Path());
  MutationRecorder mutations;
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_TRUE(mutations.Paths().empty());
  EXPECT_EQ(TakeSnapshot(scene.temp.Path()), before);
}

TEST(UpdateTransactionRecovery, RemovesTheLeftoversOfFailedWritesAndPreparesAndNothingElse) {
  Scene scene;
  scene.SetPointer(Pointer::Next);
  // The scene's staging tree belongs to this finished journal and is not a leftover.
  scene.Journal(Id, UpdatePhase::CleanupComplete);
  const std::string hex(32, 'a');
  struct Case {
    std::string path;
    bool removed;
  };
  const Case cases[] = {
      // A prepare that failed or was killed before its first journal.
      {"install/update/staging/unjournaled/downloads", true},
      {"install/update/staging/unjournaled/components", true},
      {"install/update/staging/no id!/x", false},
      // Temporary files of the atomic writes of the pointers, the journals and a restore.
      {"install/.current.json." + hex + ".tmp", true},
      {"install/.previous.json." + hex + ".tmp", true},
      {"install/update/transactions/." + Id + "." + hex + ".tmp", true},
      {"user-data/.vorn.env." + hex + ".restore.tmp", true},
      {"user-data/.user-data-schema.json." + hex + ".restore.tmp", true},
      // Names that only look alike, other owners' files and other directories.
      {"install/.current.json." + std::string(31, 'a') + ".tmp", false},
      {"install/.current.json." + std::string(32, 'A') + ".tmp", false},
      {"install/.current.json." + hex + ".tmp.keep", false},
      {"install/.install-state.json." + hex + ".tmp", false},
      {"install/update/.install-state.json." + hex + ".tmp", false},
      {"install/update/transactions/.no id." + hex + ".tmp", false},
      {"user-data/.update-session.json." + hex + ".tmp", false},
      {"user-data/.notes.txt." + hex + ".restore.tmp", false},
      {"user-data/.vorn.env." + hex + ".tmp", false},
      {"install/app/main/.current.json." + hex + ".tmp", false},
  };
  for (const Case& c : cases) WriteFiles(scene.temp.Path(), {{c.path, "x"}});
  // A directory or a link of a leftover's name is not a leftover.
  MakeDirectories(scene.temp / ("install/.previous.json." + std::string(32, 'b') + ".tmp"));
  MakeSymlink(scene.userData + "/vorn.env",
              scene.temp / ("user-data/.vorn.env." + std::string(32, 'c') + ".restore.tmp"));
  WriteFile(scene.install + "/update/staging/" + std::string(32, 'd'), "a file, not a tree");
  Snapshot expected = TakeSnapshot(scene.temp.Path());
  for (const Case& c : cases) {
    if (c.removed) expected.erase(c.path);
  }
  expected.erase("install/update/staging/unjournaled");

  EXPECT_EQ(scene.Recover(), "");
  EXPECT_EQ(TakeSnapshot(scene.temp.Path()), expected);
  MutationRecorder mutations;
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_TRUE(mutations.Paths().empty());
}

// The names in `directory` that begin with `prefix` and end in ".tmp".
std::vector<std::string> TemporaryFiles(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST(UpdateTransactionRecovery, ReportsADeniedBackupAsDeniedAndRestoresItOnceAccessIsBack) {
  // The new version ran on the data, so the backup is needed; it is there, but closed.
  for (const std::string closed : {"user-data", "user-data/update-backups"}) {
    SCOPED_TRACE(closed + " closed");
    Scene scene;
    scene.SetPointer(Pointer::Next);
    scene.BackUpAndChangeUserData(true);
    scene.Journal(Id, UpdatePhase::Activated);
    GiveToUnprivileged(scene.temp.Path());
    const std::string closedPath = scene.temp / closed;
    const std::string denied = "UnauthorizedAccessException: Permission denied: '" +
                               scene.userData + "/update-backups/" + Id + "'.";
    const int code = RunUnprivileged([&] {
      if (::chmod(closedPath.c_str(), 0) != 0) return 90;
      const std::string failure = scene.Recover();
      if (failure == denied) return 0;
      std::cerr << "recovery reported: " << failure << std::endl;
      return 1;
    });
    ASSERT_EQ(::chmod(closedPath.c_str(), 0755), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(scene.PhaseOf(Id), UpdatePhase::Activated);
    EXPECT_EQ(scene.CurrentPointer(), Pointer::Next);

    EXPECT_EQ(scene.Recover(), "");
    EXPECT_EQ(scene.PhaseOf(Id), UpdatePhase::RolledBack);
    EXPECT_EQ(scene.CurrentPointer(), Pointer::Previous);
    EXPECT_TRUE(scene.UserDataRestored());
    EXPECT_FALSE(scene.BackupExists());
  }
}

TEST(UpdateTransactionRecovery, RemovesTheTemporaryFileThatAFailedWriteCouldNotDelete) {
  // Each write of the rollback in turn fails at its rename because its directory has just
  // become read-only, which also keeps the write from deleting its temporary file.
  struct Case {
    std::string directory;
    std::string temporaryPrefix;
  };
  const Case cases[] = {
      {"user-data", ".vorn.env."},
      {"install", ".current.json."},
      {"install/update/transactions", "." + Id + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    Scene scene;
    scene.SetPointer(Pointer::Next);
    scene.BackUpAndChangeUserData(true);
    scene.Journal(Id, UpdatePhase::Activated);
    GiveToUnprivileged(scene.temp.Path());
    const std::string directory = scene.temp / c.directory;
    const int code = RunUnprivileged([&] {
      Vorn::Platform::FileSystem::SetMutationObserver(
          [&](Vorn::Platform::FileSystem::Mutation mutation, std::string_view path) {
            if (mutation == Vorn::Platform::FileSystem::Mutation::Rename &&
                Vorn::Platform::FileSystem::GetFileName(path).starts_with(c.temporaryPrefix)) {
              ::chmod(directory.c_str(), 0555);
            }
          });
      const std::string failure = scene.Recover();
      if (failure.starts_with("UnauthorizedAccessException: ")) return 0;
      std::cerr << "recovery reported: " << failure << std::endl;
      return 1;
    });
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(TemporaryFiles(directory, c.temporaryPrefix).size(), 1u);

    EXPECT_EQ(scene.Recover(), "");
    EXPECT_EQ(scene.PhaseOf(Id), UpdatePhase::RolledBack);
    EXPECT_EQ(scene.CurrentPointer(), Pointer::Previous);
    EXPECT_TRUE(scene.UserDataRestored());
    EXPECT_TRUE(TemporaryFiles(directory, c.temporaryPrefix).empty());
    EXPECT_TRUE(TemporaryFiles(scene.userData, ".").empty());
    EXPECT_TRUE(TemporaryFiles(scene.install, ".").empty());
  }
}

}  // namespace
