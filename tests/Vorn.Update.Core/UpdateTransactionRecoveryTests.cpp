// Recovery and rollback decided from hand-written journals, pointer documents and backups:
// every state a crash can leave, as the constructor of a transaction finds it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "UpdateTransactionFixture.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/UpdateJournal.h"
#include "Vorn.Update.Core/UpdateTransaction.h"
#include "Vorn.Update.Core/UserDataBackupStore.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing::Transactions;
using Vorn::Testing::FailureOf;
using Vorn::Testing::PathExists;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDirectory;
using Vorn::Testing::WriteFile;

namespace {

// One transaction id names the scene's staging tree, its user-data backup and its default journal,
// so recovering that journal finds all three.
const std::string Id = "0123456789abcdef0123456789abcdef";

// Which map "current.json" holds. Previous points "app/main" at 1.0.0 and Next at 2.0.0. Third
// points at 0.9.0, which neither side of a journal names. Missing means no "current.json" is
// written at all.
enum class Pointer { Previous, Next, Missing, Third };

// Gives the text that SCOPED_TRACE labels each case with. The trailing empty return is reached
// only for a value outside the enumeration.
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
  // Both version directories and one staged download exist from the start, so the tests can see
  // whether recovery removed 2.0.0 or the staging tree. "vorn.env" starts as "A=1", the value
  // UserDataRestored looks for.
  Scene() {
    WriteFiles(install + "/app/main/1.0.0", {{"index.js", "main-1"}});
    WriteFiles(install + "/app/main/2.0.0", {{"index.js", "main-2"}});
    WriteFiles(install + "/runtime/electron/1.0.0", {{"electron.exe", "electron-1"}});
    WriteFiles(install + "/update/staging/" + Id + "/downloads", {{"x", "x"}});
    WriteFiles(userData, {{"vorn.env", "A=1"}, {"vorn-memory.json", "{}"}});
  }

  // "runtime/electron" is the same in every map, so only the root of "app/main" tells the pointers
  // apart when CurrentPointer compares maps.
  ComponentMap MapAt(Pointer pointer) const {
    const std::string main = pointer == Pointer::Next    ? "app/main/2.0.0"
                             : pointer == Pointer::Third ? "app/main/0.9.0"
                                                         : "app/main/1.0.0";
    return MapOf(install, {{"app/main", main}, {"runtime/electron", "runtime/electron/1.0.0"}});
  }

  // Every journal records the Previous and Next maps whatever pointer the scene has, so a Third or
  // Missing pointer matches neither side. The reused roots are empty unless a test passes them.
  void Journal(const std::string& id, UpdatePhase phase,
               std::vector<std::optional<std::string>> reused = {}) const {
    UpdateJournal::WriteJournal(layout, UpdateJournal{.TransactionId = id,
                                                      .Phase = phase,
                                                      .Previous = MapAt(Pointer::Previous),
                                                      .Next = MapAt(Pointer::Next),
                                                      .ReusedComponentRoots = std::move(reused)});
  }
  // Reads the journal back from disk, so the phase seen is the one recovery persisted.
  UpdatePhase PhaseOf(const std::string& id) const {
    return UpdateJournal::ReadJournal(layout, id).Phase;
  }

  // "previous.json" accompanies a switched pointer, as activation leaves it.
  void SetPointer(Pointer pointer) const {
    // Nothing is written, so the install root has no "current.json" for recovery to read.
    if (pointer == Pointer::Missing) return;
    // An unswitched pointer gets no "previous.json", because nothing was activated.
    if (pointer != Pointer::Previous)
      WritePointer(install + "/previous.json", MapAt(Pointer::Previous));
    WritePointer(install + "/current.json", MapAt(pointer));
  }
  // Missing is reported when the file is absent. nullopt is reported when the map matches none of
  // the three known maps, so a test expecting a Pointer fails if recovery wrote anything else.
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
    // The backup is taken from the original data. When keepBackup is false it is deleted at once,
    // so a later rollback finds no backup. The candidate's changes follow in both cases.
    UserDataBackupStore().Prepare(userData, Id);
    if (!keepBackup) UserDataBackupStore().Delete(userData, Id);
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

  // Recovery runs inside the transaction's constructor. The object is discarded; only the disk
  // state and the failure text, empty on success, are checked.
  std::string Recover() const {
    return FailureOf([&] { UpdateTransaction(layout, Vorn::Platform::CreateHttpClient()); });
  }

  // temp is declared first, so it exists before install and userData are initialised from it.
  TempDirectory temp;
  const std::string install = temp / "install";
  const std::string userData = temp / "user-data";
  const UpdateLayout layout{install, userData};
};

// Expected failures are whole "type: message" texts, compared exactly with what FailureOf returns.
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
  // The fields are phase, pointer and kept backup as arranged, then the failure and the state
  // left: phase, pointer, data restored, 2.0.0 kept. For example, Activated with pointer Next and
  // a backup ends RolledBack with pointer Previous, the data restored and 2.0.0 removed.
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
      {P::Healthy, Pointer::Previous, true, HealthyMismatch, P::Healthy, Pointer::Previous, false,
       true},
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
  // Each case builds a fresh Scene, so no case sees disk state left by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(WrittenName(c.phase)) + ", pointer " + NameOf(c.pointer) +
                 (c.backup ? ", backup" : ", no backup"));
    Scene scene;
    // The whole crash state is on disk before Recover, since construction is where recovery reads
    // it.
    scene.SetPointer(c.pointer);
    scene.BackUpAndChangeUserData(c.backup);
    scene.Journal(Id, c.phase);

    EXPECT_EQ(scene.Recover(), c.failure);
    EXPECT_EQ(scene.PhaseOf(Id), c.phaseAfter);
    EXPECT_EQ(scene.CurrentPointer(), c.pointerAfter);
    EXPECT_EQ(scene.UserDataRestored(), c.restored);
    EXPECT_EQ(scene.NewVersionExists(), c.newVersionKept);
    // The old version's directory survives every case, successful or refused.
    EXPECT_TRUE(PathExists(scene.install + "/app/main/1.0.0/index.js"));
    // A finished recovery has removed staging and backup. A refused one leaves both as they were,
    // so nothing needed for a later attempt is lost.
    if (c.failure.empty()) {
      EXPECT_FALSE(scene.StagingExists());
      EXPECT_FALSE(scene.BackupExists());
      // Finished: the next construction reads the journal and changes nothing.
      MutationCounter mutations;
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

// The journal is at DataBackedUp and the pointer was never switched, so rollback restores the
// data. 2.0.0 survives because "previous.json" still names it.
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

// The journal lists 2.0.0 as reused, so the rollback returns the pointer to 1.0.0 but leaves that
// directory on disk.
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

// "a" and "b" are valid ids. Journals are processed in sorted name order, and the first failure
// ends the pass.
TEST(UpdateTransactionRecovery, WalksTheJournalsInNameOrderAndStopsAtTheFirstFailure) {
  // A healthy journal against the old pointer cannot be finished; whichever name sorts first
  // decides whether the other journal is reached.
  for (const bool failingFirst : {true, false}) {
    SCOPED_TRACE(failingFirst ? "failing journal first" : "failing journal last");
    Scene scene;
    scene.SetPointer(Pointer::Previous);
    const std::string failing = failingFirst ? "a" : "b";
    const std::string fine = failingFirst ? "b" : "a";
    scene.Journal(failing, UpdatePhase::Healthy);
    scene.Journal(fine, UpdatePhase::Created);
    EXPECT_EQ(scene.Recover(), HealthyMismatch);
    // "b" is only reached when the failing journal is "b" itself. When "a" fails first, "b" stays
    // Created.
    EXPECT_EQ(scene.PhaseOf(fine), failingFirst ? UpdatePhase::Created : UpdatePhase::RolledBack);
  }
}

TEST(UpdateTransactionRecovery, AJournalFileNameThatIsNoTransactionIdStopsRecovery) {
  Scene scene;
  scene.SetPointer(Pointer::Previous);
  // "z" sorts after every other name used here, so the invalid file in the second part is met
  // before it.
  scene.Journal("z", UpdatePhase::Created);
  // Only files ending in ".json" count; other files and directories are not looked at.
  WriteFile(scene.install + "/update/transactions/notes.txt", "x");
  WriteFiles(scene.install + "/update/transactions/folder.json", {{"x", "x"}});
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_EQ(scene.PhaseOf("z"), UpdatePhase::RolledBack);

  scene.Journal("z", UpdatePhase::Created);
  // The capitalised extension is still taken as a journal. Its name with a blank fails id
  // validation, and because "has blank" sorts before "z", journal "z" is never reached and stays
  // Created.
  WriteFile(scene.install + "/update/transactions/has blank.JSON", "{}");
  EXPECT_EQ(scene.Recover(), "InvalidDataException: The update transaction ID is invalid.");
  EXPECT_EQ(scene.PhaseOf("z"), UpdatePhase::Created);
}

// RolledBack and CleanupComplete journals count as finished even against a Next pointer. A staging
// tree with no journal is not touched, so the snapshot must match exactly and no mutating call may
// occur.
TEST(UpdateTransactionRecovery, LeavesFinishedJournalsAndUnjournaledStagingAlone) {
  Scene scene;
  scene.SetPointer(Pointer::Next);
  scene.Journal(Id, UpdatePhase::RolledBack);
  scene.Journal("done", UpdatePhase::CleanupComplete);
  // A crash between creating a staging tree and writing its first journal leaves this.
  WriteFiles(scene.install + "/update/staging/unjournaled/downloads", {{"y", "y"}});
  const Snapshot before = TakeSnapshot(scene.temp.Path());
  MutationCounter mutations;
  EXPECT_EQ(scene.Recover(), "");
  EXPECT_TRUE(mutations.Paths().empty());
  EXPECT_EQ(TakeSnapshot(scene.temp.Path()), before);
}

}  // namespace
