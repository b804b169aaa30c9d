/*
 * Tests a store that backs up a fixed list of user-data files into "update-backups/<id>" under the
 * user-data root: a copy of each existing file plus "restore-manifest.json", which records
 * existence, size and SHA-256 per name. Open reads that manifest back, and Restore checks every
 * copy before writing, then renames a temporary file into place or unlinks a file created since.
 * Commit and Delete remove a backup, and an interrupted removal is finished by the next one. Put
 * and Take snapshot the managed names, and mutation recorders check the order of syncs and
 * simulate a failure at each mutating call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Support/Failure.h"
#include "Support/FileSystemObservers.h"
#include "Support/Sha256Literal.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::FileSystem::Mutation;
using namespace Vorn::Testing;
namespace FileSystem = Vorn::Platform::FileSystem;

namespace {

using Entry = UserDataBackupStore::UserDataBackupEntry;
// Every managed file's content; absent when the file does not exist.
using Snapshot = std::map<std::string, std::optional<std::string>>;

// lstat does not follow a link, and only the permission bits are returned. A failed lstat is
// reported but still yields bits from the zeroed struct.
std::uint32_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Incomplete is for a manifest that parses but does not hold exactly the managed names; Invalid is
// for text that does not parse or has a member of the wrong type.
const std::string Incomplete =
    "InvalidDataException: The user-data restore manifest is incomplete.";
const std::string Invalid = "InvalidDataException: The user-data restore manifest is invalid.";

// The user-data root is created empty. Backups are expected under its "update-backups", which
// RecordsEvery... checks against BackupDirectory.
struct BackupTest : ::testing::Test {
  TempDirectory temp;
  std::string root = temp / "user";
  std::string backups = root + "/update-backups";
  UserDataBackupStore store;

  BackupTest() { MakeDirectories(root); }

  std::string Managed(const std::string& name) const { return root + "/" + name; }

  // Only names in the fixed list are read, so other files in the root never appear. nullopt marks
  // absence, which differs from an empty file's "".
  Snapshot Take() const {
    Snapshot snapshot;
    for (const auto name : UserDataBackupStore::BackupFileNames) {
      const std::string path = Managed(std::string(name));
      snapshot[std::string(name)] =
          PathExists(path) ? std::optional<std::string>(ReadFile(path)) : std::nullopt;
    }
    return snapshot;
  }

  // Each name is removed first, so a nullopt entry ends up absent whatever was there before.
  void Put(const Snapshot& snapshot) const {
    for (const auto& [name, content] : snapshot) {
      std::filesystem::remove(Managed(name));
      if (content) WriteFile(Managed(name), *content);
    }
  }

  // Seven files with distinct content, one empty file and two absent ones.
  Snapshot Typical() const {
    // The running counter makes every content distinct, so swapping two copies during restore
    // would be caught.
    Snapshot snapshot;
    int i = 0;
    for (const auto name : UserDataBackupStore::BackupFileNames) {
      snapshot[std::string(name)] = "content of " + std::string(name) + " " + std::to_string(i++);
    }
    snapshot["visual-watch.json"] = "";
    snapshot["update-session.json"] = std::nullopt;
    snapshot["internal-seed-state.json"] = std::nullopt;
    return snapshot;
  }

  // Every file changed the way a new version could change it: rewritten, created, emptied,
  // deleted.
  Snapshot Changed() const {
    // The changes cover every kind restore must undo: vorn.env rewritten, activity-preferences
    // deleted, visual-watch filled from empty, update-session created where it was absent, and the
    // schema rewritten.
    Snapshot snapshot = Typical();
    snapshot["vorn.env"] = "MIGRATED=1\n";
    snapshot["activity-preferences.json"] = std::nullopt;
    snapshot["visual-watch.json"] = "now with content";
    snapshot["update-session.json"] = "{\"created\":\"after the backup\"}";
    snapshot["user-data-schema.json"] = "{\"schema\":2}";
    return snapshot;
  }

  // Writes a manifest by hand, without Prepare, so Open can be fed any text.
  void WriteManifest(const std::string& id, const std::string& json) const {
    MakeDirectories(backups + "/" + id);
    WriteFile(backups + "/" + id + "/restore-manifest.json", json);
  }
};

// Matches the compact form Prepare writes for an absent file: Existed false, Size 0, Sha256 null.
std::string ManifestEntry(const std::string& name, bool existed = false) {
  return "{\"FileName\":\"" + name + "\",\"Existed\":" + (existed ? "true" : "false") +
         ",\"Size\":0,\"Sha256\":null}";
}

std::string EntriesText(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ",";
    text += ManifestEntry(names[i]);
  }
  return text;
}

// Entries are written in the given order. With AllNames the result is a well-formed manifest for a
// root with no managed files.
std::string ManifestOf(const std::vector<std::string>& names) {
  return "{\"Entries\":[" + EntriesText(names) + "]}";
}

std::vector<std::string> AllNames() {
  return {UserDataBackupStore::BackupFileNames.begin(), UserDataBackupStore::BackupFileNames.end()};
}

}  // namespace

TEST_F(BackupTest, RecordsEveryManagedFileInTheFixedOrderAndRestoresThemAll) {
  Put(Typical());
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));

  EXPECT_EQ(backup.UserDataRoot(), root);
  EXPECT_EQ(backup.BackupDirectory(), backups + "/tx1");
  // Existing files get an entry with size and hash plus a copy under their own name. Absent ones
  // get only an entry of false, 0 and null.
  std::vector<Entry> expected;
  std::vector<std::string> copies{"restore-manifest.json"};
  for (const auto name : UserDataBackupStore::BackupFileNames) {
    const auto content = Typical()[std::string(name)];
    if (content) {
      expected.push_back(Entry{std::string(name), true, static_cast<std::int64_t>(content->size()),
                               Sha256Literal(Sha256Of(*content))});
      copies.emplace_back(name);
    } else {
      expected.push_back(Entry{std::string(name), false, 0, std::nullopt});
    }
  }
  EXPECT_EQ(backup.Entries(), expected);
  // Checks one entry against a literal digest, so the expected entries do not rest only on the
  // same Sha256Of helper.
  EXPECT_EQ(backup.Entries()[3].Sha256,
            Sha256Literal("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(Names(backup.BackupDirectory()), copies);
  EXPECT_EQ(store.Open(root, TxId("tx1")).Entries(), expected);

  // The user files now differ from the backup in every way Changed makes, and one Restore must
  // undo all of them.
  Put(Changed());
  backup.Restore();
  EXPECT_EQ(Take(), Typical());
  // The file created after the backup is gone, the one deleted after it is back, the empty
  // one is empty again; no temporary file is left beside them.
  EXPECT_FALSE(PathExists(Managed("update-session.json")));
  EXPECT_EQ(ReadFile(Managed("activity-preferences.json")),
            *Typical()["activity-preferences.json"]);
  EXPECT_EQ(ReadFile(Managed("visual-watch.json")), "");
  // The root may hold only "update-backups" and the files Typical has, so any leftover restore
  // temporary or file created since the backup fails this check.
  std::vector<std::string> rootNames{"update-backups"};
  for (const auto& [name, content] : Typical()) {
    if (content) rootNames.push_back(name);
  }
  std::sort(rootNames.begin(), rootNames.end());
  EXPECT_EQ(Names(root), rootNames);
  // The backup stays until it is committed.
  EXPECT_EQ(Names(backup.BackupDirectory()), copies);
}

// No whitespace is written, and entries follow BackupFileNames with "vorn.env" first. Every other
// file is absent here, so each of those entries carries Size 0 and a null hash.
TEST_F(BackupTest, ManifestIsCompactWithTheRecordsNamesAndNullsWritten) {
  WriteFile(Managed("vorn.env"), "A=1\n");
  store.Prepare(root, TxId("tx1"));
  std::string expected =
      "{\"Entries\":[{\"FileName\":\"vorn.env\",\"Existed\":true,\"Size\":4,"
      "\"Sha256\":\"" +
      Sha256Of("A=1\n") + "\"}";
  for (std::size_t i = 1; i < UserDataBackupStore::BackupFileNames.size(); ++i) {
    expected += "," + ManifestEntry(std::string(UserDataBackupStore::BackupFileNames[i]));
  }
  expected += "]}";
  EXPECT_EQ(ReadFile(backups + "/tx1/restore-manifest.json"), expected);
}

// An empty root still yields a manifest entry for each managed name, and the manifest is the only
// file in the backup.
TEST_F(BackupTest, RootWithoutManagedFilesGivesAManifestOnlyBackup) {
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
  for (const auto& entry : backup.Entries()) {
    EXPECT_EQ(entry, (Entry{entry.FileName, false, 0, std::nullopt}));
  }
  EXPECT_EQ(Names(backup.BackupDirectory()), std::vector<std::string>{"restore-manifest.json"});
}

// Restoring from a freshly reopened backup twice gives the same bytes, so a rollback that runs
// once more is harmless.
TEST_F(BackupTest, TwoRestoresInARowPutTheSameBytesBack) {
  Put(Typical());
  store.Prepare(root, TxId("tx1"));
  Put(Changed());
  store.Open(root, TxId("tx1")).Restore();
  const Snapshot first = Take();
  Put(Changed());
  store.Open(root, TxId("tx1")).Restore();
  EXPECT_EQ(Take(), first);
  EXPECT_EQ(first, Typical());
}

TEST_F(BackupTest, RestoreKeepsEachFilesPermissionBits) {
  Put(Typical());
  ::chmod(Managed("vorn.env").c_str(), 0600);
  ::chmod(Managed("vorn-memory.json").c_str(), 0664);
  // A 0077 umask would strip group and other bits from files created during Prepare and Restore. A
  // restored 0664 therefore shows the bits are set from the original, not left to the umask.
  const mode_t previous = ::umask(0077);
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
  EXPECT_EQ(ModeOf(backup.BackupDirectory() + "/vorn.env"), 0600u);
  Put(Changed());
  ::chmod(Managed("vorn.env").c_str(), 0644);
  backup.Restore();
  ::umask(previous);
  EXPECT_EQ(ModeOf(Managed("vorn.env")), 0600u);
  EXPECT_EQ(ModeOf(Managed("vorn-memory.json")), 0664u);
}

// Every alteration must be caught before the first mutating call, so the user files stay exactly
// as Changed left them. A copy that is missing, a directory or a link fails the size check;
// same-length other bytes fail the hash.
TEST_F(BackupTest, AnAlteredBackupCopyFailsRestoreBeforeAnyUserFileChanges) {
  const std::string sizeFailure =
      "InvalidDataException: A user-data backup file has an invalid size.";
  const std::string shaFailure =
      "InvalidDataException: A user-data backup file has an invalid SHA-256.";
  struct Case {
    std::string name;
    std::function<void(const std::string& directory)> alter;
    std::string failure;
  } cases[] = {
      {"same length, other bytes",
       [](const std::string& d) {
         WriteFile(d + "/vorn-memory.json", "CONTENT of vorn-memory.json 6");
       },
       shaFailure},
      {"truncated", [](const std::string& d) { WriteFile(d + "/user-data-schema.json", "x"); },
       sizeFailure},
      {"deleted", [](const std::string& d) { std::filesystem::remove(d + "/vorn.env"); },
       sizeFailure},
      {"replaced by a directory",
       [](const std::string& d) {
         std::filesystem::remove(d + "/vorn.env");
         MakeDirectories(d + "/vorn.env");
       },
       sizeFailure},
      {"replaced by a link",
       [](const std::string& d) {
         std::filesystem::rename(d + "/vorn.env", d + "/elsewhere");
         MakeSymlink(d + "/elsewhere", d + "/vorn.env");
       },
       sizeFailure},
  };
  // Every prepared backup remains, so each case needs its own id; a second Prepare for one id
  // fails.
  int n = 0;
  for (const auto& c : cases) {
    Put(Typical());
    const std::string id = "tx" + std::to_string(n++);
    const UserDataBackup backup = store.Prepare(root, TxId(id));
    Put(Changed());
    c.alter(backup.BackupDirectory());

    MutationRecorder recorder;
    EXPECT_EQ(FailureOf([&] { backup.Restore(); }), c.failure) << c.name;
    EXPECT_TRUE(recorder.seen.empty()) << c.name;
    EXPECT_EQ(Take(), Changed()) << c.name;
  }
}

// The manifest is read from disk, so its hash text is judged there: another letter case is
// still the same hash, and a text that is no hash opens but never verifies.
TEST_F(BackupTest, AManifestHashIsComparedWithoutCaseAndOneThatIsNoHashNeverMatches) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& hash)> spell;
    std::string failure;
  } cases[] = {
      {"upper case",
       [](const std::string& hash) {
         std::string upper = hash;
         for (char& c : upper) c = Vorn::Platform::Text::AsciiToUpper(c);
         return upper;
       },
       ""},
      {"63 digits", [](const std::string& hash) { return hash.substr(1); },
       "InvalidDataException: A user-data backup file has an invalid SHA-256."},
      {"not hex", [](const std::string& hash) { return "g" + hash.substr(1); },
       "InvalidDataException: A user-data backup file has an invalid SHA-256."},
  };
  int n = 0;
  for (const auto& c : cases) {
    Put(Typical());
    const TransactionId id = TxId("tx" + std::to_string(n++));
    const std::string manifest =
        store.Prepare(root, id).BackupDirectory() + "/restore-manifest.json";
    const std::string hash = Sha256Of(*Typical()["vorn.env"]);
    std::string text = ReadFile(manifest);
    // Finds vorn.env's lower-case hash in the manifest text and rewrites it in place, leaving
    // everything else as Prepare wrote it.
    const std::size_t at = text.find(hash);
    ASSERT_NE(at, std::string::npos) << c.name;
    WriteFile(manifest, text.replace(at, hash.size(), c.spell(hash)));
    Put(Changed());

    const UserDataBackup reopened = store.Open(root, id);
    EXPECT_EQ(FailureOf([&] { reopened.Restore(); }), c.failure) << c.name;
    EXPECT_EQ(Take(), c.failure.empty() ? Typical() : Changed()) << c.name;
  }
}

// The second Prepare fails with an IOException. The first backup, taken before the files changed,
// still restores Typical.
TEST_F(BackupTest, PreparingTwiceForOneIdFailsAndLeavesTheFirstBackupIntact) {
  Put(Typical());
  store.Prepare(root, TxId("tx1"));
  Put(Changed());
  EXPECT_EQ(FailureOf([&] { store.Prepare(root, TxId("tx1")); }),
            "IOException: The user-data backup already exists.");
  const UserDataBackup reopened = store.Open(root, TxId("tx1"));
  reopened.Restore();
  EXPECT_EQ(Take(), Typical());
}

TEST_F(BackupTest, OpenRequiresEachManagedNameExactlyOnce) {
  std::vector<std::string> reversed = AllNames();
  std::reverse(reversed.begin(), reversed.end());
  std::vector<std::string> nine = AllNames();
  nine.pop_back();
  std::vector<std::string> eleven = AllNames();
  eleven.push_back("vorn.env");
  std::vector<std::string> repeated = AllNames();
  // The last name is replaced by "vorn.env", so the count stays ten but one name appears twice and
  // one is missing.
  repeated[9] = "vorn.env";
  std::vector<std::string> otherCase = AllNames();
  otherCase[0] = "Vorn.env";
  const std::string all = EntriesText(AllNames());
  const std::string rest = EntriesText(nine);

  struct Case {
    std::string name, manifest, failure;
  } cases[] = {
      {"another order", ManifestOf(reversed), ""},
      {"unknown members",
       "{\"Note\":1,\"Entries\":[{\"Extra\":[1]," + all.substr(1) + "],\"More\":null}", ""},
      {"nine entries", ManifestOf(nine), Incomplete},
      {"eleven entries", ManifestOf(eleven), Incomplete},
      {"a repeated name", ManifestOf(repeated), Incomplete},
      {"a name in another letter case", ManifestOf(otherCase), Incomplete},
      {"null document", "null", Incomplete},
      {"no entries member", "{}", Incomplete},
      {"null entries", "{\"Entries\":null}", Incomplete},
      {"a null entry", "{\"Entries\":[null," + rest + "]}", Incomplete},
      {"a missing file name", "{\"Entries\":[{\"Existed\":false}," + rest + "]}", Incomplete},
      {"not JSON", "{\"Entries\":[", Invalid},
      {"a trailing comma", "{\"Entries\":[" + all + ",]}", Invalid},
      {"a comment", "/* c */" + ManifestOf(AllNames()), Invalid},
      {"an array document", "[]", Invalid},
      {"a size in quotes", "{\"Entries\":[{\"FileName\":\"vorn.env\",\"Size\":\"0\"}]}", Invalid},
      {"a fractional size", "{\"Entries\":[{\"FileName\":\"vorn.env\",\"Size\":0.0}]}", Invalid},
      {"a null flag", "{\"Entries\":[{\"FileName\":\"vorn.env\",\"Existed\":null}]}", Invalid},
      {"a numeric file name", "{\"Entries\":[{\"FileName\":7}]}", Invalid},
  };
  // Each manifest gets its own directory, so one case cannot read another's file.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    WriteManifest(id, c.manifest);
    EXPECT_EQ(FailureOf([&] { store.Open(root, TxId(id)); }), c.failure)
        << c.name << ": " << c.manifest;
  }

  // Opened entries keep the file's order.
  const auto opened = store.Open(root, TxId("m0")).Entries();
  ASSERT_EQ(opened.size(), 10u);
  EXPECT_EQ(opened[0], (Entry{"user-data-schema.json", false, 0, std::nullopt}));
  EXPECT_EQ(opened[9].FileName, "vorn.env");

  // Missing members read as their defaults.
  std::string sparse;
  for (const auto& name : AllNames()) {
    sparse += (sparse.empty() ? "" : ",") + std::string("{\"FileName\":\"") + name + "\"}";
  }
  WriteManifest("sparse", "{\"Entries\":[" + sparse + "]}");
  const UserDataBackup sparseBackup = store.Open(root, TxId("sparse"));
  for (const auto& entry : sparseBackup.Entries()) {
    EXPECT_EQ(entry, (Entry{entry.FileName, false, 0, std::nullopt}));
  }
}

// Only the exception type prefix is compared. A missing backup directory and a missing manifest
// give different types.
TEST_F(BackupTest, OpenWithoutABackupIsTheFileSystemsNotFoundFailure) {
  EXPECT_EQ(FailureOf([&] { store.Open(root, TxId("missing")); }).substr(0, 28),
            "DirectoryNotFoundException: ");
  MakeDirectories(backups + "/nomanifest");
  EXPECT_EQ(FailureOf([&] { store.Open(root, TxId("nomanifest")); }).substr(0, 23),
            "FileNotFoundException: ");
}

TEST_F(BackupTest, RefusesLinksBlankRootsAndUnmanagedNames) {
  const std::string managedLink =
      "InvalidDataException: Managed user-data files cannot be reparse points.";
  MakeDirectories(temp / "elsewhere");
  WriteFile(temp / "elsewhere/vorn.env", "secret");
  // linked-root is itself a symbolic link to a directory. linked-file is a real directory whose
  // "vorn.env" is a link; both shapes are refused.
  MakeSymlink(temp / "elsewhere", temp / "linked-root");

  const std::string linkedFileRoot = temp / "linked-file";
  MakeDirectories(linkedFileRoot);
  MakeSymlink(temp / "elsewhere/vorn.env", linkedFileRoot + "/vorn.env");

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string failure;
  } cases[] = {
      {"blank root", [&] { store.Prepare(" \t", TxId("tx1")); },
       "ArgumentException: The user-data root is required. (Parameter 'userDataRoot')"},
      {"blank root, space", [&] { UserDataBackupStore::GetManagedDataSpace(""); },
       "ArgumentException: The user-data root is required. (Parameter 'userDataRoot')"},
      {"linked root", [&] { store.Delete(temp / "linked-root", TxId("tx1")); },
       "InvalidDataException: The user-data root cannot be a reparse point."},
      {"linked managed file", [&] { store.Prepare(linkedFileRoot, TxId("tx1")); }, managedLink},
      {"linked managed file, space",
       [&] { UserDataBackupStore::GetManagedDataSpace(linkedFileRoot); }, managedLink},
      {"bad id", [&] { store.Prepare(root, UpdateLayout::ValidateTransactionId("a.b")); },
       "InvalidDataException: The update transaction ID is invalid."},
      {"unmanaged name", [&] { UserDataBackupStore::ResolveManagedFile(root, "other.json"); },
       "InvalidDataException: The user-data filename is not managed by the updater."},
      {"managed name in another case",
       [&] { UserDataBackupStore::ResolveManagedFile(root, "VORN.ENV"); },
       "InvalidDataException: The user-data filename is not managed by the updater."},
      {"absent provider", [] { UserDataBackupStore store(AttributeProvider{}); },
       "ArgumentNullException: Value cannot be null. (Parameter 'getAttributes')"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.call), c.failure) << c.name;
  // A failed prepare leaves no backup behind.
  EXPECT_EQ(Names(linkedFileRoot + "/update-backups"), std::vector<std::string>{});
}

TEST_F(BackupTest, AFailingCopyDeletesTheIncompleteBackup) {
  Put(Typical());
  std::filesystem::remove(Managed("relationship-profiles.json"));
  // Replacing a managed file with a FIFO makes the copy fail partway through Prepare. The partial
  // "tx1" backup must then be gone.
  ASSERT_EQ(::mkfifo(Managed("relationship-profiles.json").c_str(), 0600), 0);
  EXPECT_EQ(FailureOf([&] { store.Prepare(root, TxId("tx1")); }).substr(0, 13), "IOException: ");
  EXPECT_EQ(Names(backups), std::vector<std::string>{});
}

TEST_F(BackupTest, ManagedDataSpaceSumsTheFilesThatExist) {
  WriteFile(Managed("vorn.env"), std::string(10, 'a'));
  WriteFile(Managed("user-data-schema.json"), std::string(30, 'b'));
  MakeDirectories(Managed("vorn-memory.json"));  // a directory is no file
  // The ten- and thirty-byte files give 40 in the first field and 30 in the second. The directory
  // at a managed name is not counted.
  EXPECT_EQ(UserDataBackupStore::GetManagedDataSpace(root),
            (UserDataBackupStore::ManagedDataSpace{40, 30}));

  // A missing root gives zero in both fields, and the call creates the directory.
  const std::string missing = temp / "not/yet";
  EXPECT_EQ(UserDataBackupStore::GetManagedDataSpace(missing),
            (UserDataBackupStore::ManagedDataSpace{0, 0}));
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

TEST_F(BackupTest, PrepareFlushesCopiesManifestAndDirectoriesBeforeItReturns) {
  Put(Typical());
  MutationRecorder recorder;
  store.Prepare(root, TxId("tx1"));

  const std::string directory = backups + "/tx1";
  const int madeBackups = recorder.Find(Mutation::MakeDirectory, backups);
  ASSERT_GE(madeBackups, 0);
  // Each creation's index is used as the start of the search, so the parent directory's sync must
  // come after the directory it records.
  EXPECT_GT(recorder.Find(Mutation::SyncDirectory, root, madeBackups), madeBackups);
  const int madeDirectory = recorder.Find(Mutation::MakeDirectory, directory);
  ASSERT_GE(madeDirectory, 0);
  EXPECT_GT(recorder.Find(Mutation::SyncDirectory, backups, madeDirectory), madeDirectory);

  // Every copy is flushed before the manifest, and the manifest before its directory. A manifest
  // that is on disk therefore always describes copies that are there.
  int lastFileSync = -1;
  for (const auto& [name, content] : Typical()) {
    if (!content) continue;
    const int synced = recorder.Find(Mutation::Sync, directory + "/" + name);
    EXPECT_GE(synced, 0) << name;
    lastFileSync = std::max(lastFileSync, synced);
  }
  const int manifestSynced = recorder.Find(Mutation::Sync, directory + "/restore-manifest.json");
  EXPECT_GT(manifestSynced, lastFileSync);
  EXPECT_GT(recorder.Find(Mutation::SyncDirectory, directory, manifestSynced), manifestSynced);
}

// Restore follows the manifest order. An existing entry's temporary file is synced and renamed,
// and the root is synced next; a file absent at backup time but present now is unlinked, followed
// by a root sync.
TEST_F(BackupTest, RestoreFlushesEachFileAndTheRootDirectory) {
  Put(Typical());
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
  Put(Changed());
  MutationRecorder recorder;
  backup.Restore();

  int position = 0;
  for (const auto& entry : backup.Entries()) {
    const std::string target = Managed(entry.FileName);
    if (entry.Existed) {
      const int renamed = [&] {
        for (int i = position; i < static_cast<int>(recorder.seen.size()); ++i) {
          const auto& [mutation, path] = recorder.seen[i];
          if (mutation == Mutation::Rename &&
              path.starts_with(root + "/." + entry.FileName + ".") &&
              path.ends_with(".restore.tmp")) {
            return i;
          }
        }
        return -1;
      }();
      ASSERT_GE(renamed, 0) << entry.FileName;
      EXPECT_EQ(recorder.seen[renamed - 1].first, Mutation::Sync) << entry.FileName;
      EXPECT_EQ(recorder.seen[renamed + 1], std::make_pair(Mutation::SyncDirectory, root))
          << entry.FileName;
      // position moves past each matched call, so the next file's calls must come later in the
      // recording.
      position = renamed + 1;
    } else if (Changed()[entry.FileName]) {
      const int unlinked = recorder.Find(Mutation::Unlink, target, position);
      ASSERT_GE(unlinked, 0) << entry.FileName;
      EXPECT_EQ(recorder.seen[unlinked + 1], std::make_pair(Mutation::SyncDirectory, root));
      position = unlinked + 1;
    }
  }
}

TEST_F(BackupTest, DeleteAndCommitLeaveNoHalfDeletedBackupAtAnyInterruption) {
  // Crash before each mutating call of a deletion in turn: a backup directory that is still
  // there must be whole, and the next deletion must leave nothing behind.
  Put(Typical());
  int mutations = 0;
  {
    // A full Delete of a probe backup counts the mutating calls, and each of them then becomes a
    // point of failure in turn.
    store.Prepare(root, TxId("probe"));
    MutationRecorder recorder;
    store.Delete(root, TxId("probe"));
    mutations = static_cast<int>(recorder.seen.size());
  }
  ASSERT_GT(mutations, 3);

  for (const bool viaCommit : {false, true}) {
    for (int failAt = 0; failAt < mutations; ++failAt) {
      const std::string label = std::string(viaCommit ? "Commit" : "Delete") + " interrupted at " +
                                std::to_string(failAt);
      const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
      {
        // The recorder makes the failAt-th mutating call throw "IOException: Interrupted.".
        MutationRecorder crash(failAt);
        EXPECT_EQ(FailureOf([&] { viaCommit ? backup.Commit() : store.Delete(root, TxId("tx1")); }),
                  "IOException: Interrupted.")
            << label;
      }
      // A directory still under its own name must restore completely. Otherwise it is gone and
      // Open reports it as not found; no state in between is allowed.
      if (PathExists(backups + "/tx1")) {
        Put(Changed());
        EXPECT_EQ(FailureOf([&] { store.Open(root, TxId("tx1")).Restore(); }), "") << label;
        EXPECT_EQ(Take(), Typical()) << label;
      } else {
        EXPECT_EQ(FailureOf([&] { store.Open(root, TxId("tx1")); }).substr(0, 28),
                  "DirectoryNotFoundException: ")
            << label;
      }

      // The next deletion, of this backup or of one that does not exist, removes whatever
      // tombstone the interruption left.
      if (viaCommit) {
        // Commit of another backup, or Delete of an absent id, must also clear whatever the
        // interruption left, so "update-backups" ends empty.
        store.Prepare(root, TxId("other")).Commit();
      } else {
        store.Delete(root, TxId("absent"));
      }
      if (PathExists(backups + "/tx1")) store.Delete(root, TxId("tx1"));
      EXPECT_EQ(Names(backups), std::vector<std::string>{}) << label;
    }
  }
}

// A directory in the tombstone name pattern, even with nested content, is removed by a Delete of
// an unrelated id. A dot file outside that pattern stays.
TEST_F(BackupTest, ALeftTombstoneIsRemovedByTheNextDelete) {
  const std::string tombstone = backups + "/.tx1.0123456789abcdef0123456789abcdef.tombstone";
  MakeDirectories(tombstone + "/nested");
  WriteFile(tombstone + "/vorn.env", "half deleted");
  WriteFile(backups + "/.not-a-tombstone", "kept");
  store.Delete(root, TxId("tx2"));
  EXPECT_EQ(Names(backups), std::vector<std::string>{".not-a-tombstone"});
}

TEST_F(BackupTest, ALinkInsideABackupIsRefusedAndTheBackupStaysWhole) {
  Put(Typical());
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
  MakeDirectories(temp / "outside");
  WriteFile(temp / "outside/keep", "keep");
  // The link points outside the backup. Both removals must refuse before deleting anything, so the
  // manifest remains and the file outside is untouched.
  MakeSymlink(temp / "outside", backup.BackupDirectory() + "/link");
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { store.Delete(root, TxId("tx1")); }, [&] { backup.Commit(); }}) {
    EXPECT_EQ(FailureOf(call),
              "InvalidDataException: Updater cleanup cannot cross reparse points.");
    EXPECT_TRUE(PathExists(backup.BackupDirectory() + "/restore-manifest.json"));
    EXPECT_EQ(Names(backups), std::vector<std::string>{"tx1"});
  }
  EXPECT_EQ(ReadFile(temp / "outside/keep"), "keep");
}

TEST_F(BackupTest, CommitAndDeleteOfAMissingBackupDoNothing) {
  Put(Typical());
  const UserDataBackup backup = store.Prepare(root, TxId("tx1"));
  // After one Commit the backup is gone; a second Commit and a Delete find nothing and change
  // nothing, and the user files are still as Typical left them.
  backup.Commit();
  EXPECT_FALSE(PathExists(backups + "/tx1"));
  backup.Commit();
  store.Delete(root, TxId("tx1"));
  EXPECT_EQ(Names(backups), std::vector<std::string>{});
  EXPECT_EQ(Take(), Typical());
}
