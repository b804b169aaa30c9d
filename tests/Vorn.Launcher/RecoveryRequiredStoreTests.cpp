/*
 * Tests RecoveryRequiredStore against a real install root under a temporary directory. The
 * RecoveryStoreTest fixture writes markers into update/recovery-required and sets up current and
 * previous component state through ActivateComponents. It runs RecoverColdStart with a callback
 * that records "installRoot|userDataRoot" per call, so each test can check whether recovery ran,
 * how often and with what. Cases cover when a marker counts as pending, the written document,
 * transaction-id checks, refused markers left in place, deletion only after a successful callback,
 * and deferral while a process runs from an active version directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "Support/Failure.h"
#include "Support/SampleInstallation.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Update::Core::ComponentDictionary;

namespace {

// Thirty-two lowercase hex characters, used wherever a valid id is needed.
const TransactionId kId = TxId("0123456789abcdef0123456789abcdef");

class RecoveryStoreTest : public ::testing::Test {
 protected:
  std::string Markers() const { return root + "/update/recovery-required"; }
  std::string Marker(const std::string& name) const { return Markers() + "/" + name; }

  void WriteMarker(const std::string& name, const std::string& content) const {
    MakeDirectories(Markers());
    WriteFile(Marker(name), content);
  }

  // A marker that passes every check for the given id; the invalid-marker cases derive broken ones
  // from it by editing single fields.
  static std::string ValidMarker(const std::string& id) {
    return "{\"transactionId\":\"" + id +
           "\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"/data\",\"causes\":[]}";
  }

  // Activating previous first and components second makes previous the prior state and components
  // the current one.
  void WriteCurrent(ComponentDictionary components, ComponentDictionary previous = {}) const {
    if (!previous.empty()) ActivateComponents(root, std::move(previous));
    ActivateComponents(root, std::move(components));
  }

  // Runs a cold recovery and records each call of the recovery callback.
  ColdRecoveryResult Recover(const LiveProcessPathSet& live = {}) {
    // With the default empty set no process counts as running, so a valid marker goes straight to
    // recovery.
    return RecoveryRequiredStore::RecoverColdStart(
        root, live, fileSystem, [this](const std::string& installRoot, const std::string& data) {
          calls.push_back(installRoot + "|" + data);
        });
  }

  TempDirectory temp;
  // temp is declared above root and so constructed first, which this initializer needs.
  std::string root = temp / "install";
  PhysicalLauncherFileSystem fileSystem;
  std::vector<std::string> calls;
};

}  // namespace

// No directory, an empty directory, names not ending in ".json", and a directory named like a
// marker all count as nothing pending.
TEST_F(RecoveryStoreTest, NothingIsPendingWithoutAMarkerAndCurrentJsonIsNotRead) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no directory", [] {}},
      {"empty directory", [&] { MakeDirectories(Markers()); }},
      {"other names", [&] { WriteMarker("a.json.bak", "x"), WriteMarker("json", "x"); }},
      {"a directory named like a marker", [&] { MakeDirectories(Marker("a.json")); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty install root, so the previous case's arrangement cannot
    // affect it.
    std::filesystem::remove_all(root);
    c.arrange();
    EXPECT_FALSE(RecoveryRequiredStore::HasPending(root)) << c.name;
    // No "current.json" exists: a read of it would fail.
    EXPECT_EQ(Recover(), ColdRecoveryResult::NothingPending) << c.name;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(RecoveryStoreTest, WritesTheCompactDocumentAndReplacesItForTheSameTransaction) {
  const std::string cwd = std::filesystem::current_path().string();
  // The user data root is normalized, so "/data/../user data" is stored as "/user data". The
  // marker is named after the transaction id.
  RecoveryRequiredStore::Write(root, "/data/../user data", kId, "2.0.0", {"a", "b"}, fileSystem);
  EXPECT_EQ(ReadFile(Marker(kId.Text() + ".json")),
            "{\"transactionId\":\"" + kId.Text() +
                "\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"/user data\","
                "\"causes\":[\"a\",\"b\"]}");
  // Writing for the same id replaces the file; a relative root "data" is stored as the working
  // directory plus "/data", and an empty version and no causes are accepted.
  RecoveryRequiredStore::Write(root, "data", kId, "", {}, fileSystem);
  EXPECT_EQ(ReadFile(Marker(kId.Text() + ".json")),
            "{\"transactionId\":\"" + kId.Text() +
                "\",\"productVersion\":\"\",\"userDataRoot\":\"" + cwd + "/data\",\"causes\":[]}");
  EXPECT_TRUE(RecoveryRequiredStore::HasPending(root));

  RecoveryRequiredStore::Delete(root, kId, fileSystem);
  EXPECT_FALSE(RecoveryRequiredStore::HasPending(root));
  // Deleting a marker that no longer exists must not throw.
  RecoveryRequiredStore::Delete(root, kId, fileSystem);  // already gone: no failure
}

// Ids that are too long, empty, or contain a slash or dot fail in ValidateTransactionId, before
// Write or Delete is reached.
TEST_F(RecoveryStoreTest, RefusesAnInvalidTransactionIdBeforeWritingOrDeleting) {
  for (const std::string& id :
       {std::string(65, 'a'), std::string(), std::string("../x"), std::string("a.b")}) {
    EXPECT_EQ(FailureOf([&] {
                // The id is judged where it is read; the store only ever sees a valid one.
                RecoveryRequiredStore::Write(root, "/data",
                                             LauncherArguments::ValidateTransactionId(id), "2.0.0",
                                             {}, fileSystem);
              }),
              "ArgumentException: The update transaction ID is invalid.")
        << id;
    EXPECT_EQ(FailureOf([&] {
                RecoveryRequiredStore::Delete(root, LauncherArguments::ValidateTransactionId(id),
                                              fileSystem);
              }),
              "ArgumentException: The update transaction ID is invalid.")
        << id;
  }
  // No failed call left even the marker directory behind.
  EXPECT_FALSE(PathExists(Markers()));
}

TEST_F(RecoveryStoreTest, AnInvalidMarkerFailsTheRecoveryAndStaysInPlace) {
  WriteCurrent({{"runtime/electron", "runtime/electron/1.0.0"}});
  const std::string id = kId.Text();
  struct Case {
    std::string name;
    std::string content;
    std::string failure;
  } cases[] = {
      {id + ".json", "null", "InvalidDataException: The update recovery marker is empty."},
      {id + ".json", "not json", "JsonException"},
      {id + ".json", "[1]", "JsonException"},
      {id + ".json", "{\"transactionId\":7}", "JsonException"},
      {id + ".json",
       "{\"transactionId\":\"" + id + "\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"/d\"}",
       "CryptographicException: The update recovery marker is invalid."},
      {id + ".json", ValidMarker(id).replace(ValidMarker(id).find("2.0.0"), 5, " "),
       "CryptographicException: The update recovery marker is invalid."},
      {id + ".json", ValidMarker(id).replace(ValidMarker(id).find("/data"), 5, ""),
       "CryptographicException: The update recovery marker is invalid."},
      {"ABC.json", ValidMarker("abc"),
       "CryptographicException: The update recovery marker is invalid."},
      {"a b.json", ValidMarker("a b"), "ArgumentException: The update transaction ID is invalid."},
  };
  // Failures include a "null" document (empty), non-objects or wrong field types (JsonException),
  // missing causes, a blank version, an empty user data root, a file name "ABC" differing from the
  // id "abc", and an id with a space.
  for (const auto& c : cases) {
    std::filesystem::remove_all(Markers());
    WriteMarker(c.name, c.content);
    EXPECT_TRUE(RecoveryRequiredStore::HasPending(root)) << c.content;
    // starts_with lets JsonException cases pass with any detail text; the second Recover only
    // prints the actual failure.
    EXPECT_TRUE(FailureOf([&] { Recover(); }).starts_with(c.failure))
        << c.content << ": " << FailureOf([&] { Recover(); });
    // The marker is left byte for byte as written, so a later start sees the same failure.
    EXPECT_EQ(ReadFile(Marker(c.name)), c.content);
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(RecoveryStoreTest, RefusesSeveralMarkersALinkAndAFifoWithoutCallingBack) {
  WriteCurrent({{"runtime/electron", "runtime/electron/1.0.0"}});
  WriteFile(temp / "elsewhere.json", ValidMarker("abc"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;
  } cases[] = {
      {"two markers",
       [&] {
         // "d.JSON" counts as a second marker despite the upper-case extension, so recovery stops
         // rather than choosing one.
         WriteMarker("abc.json", ValidMarker("abc")), WriteMarker("d.JSON", ValidMarker("d"));
       },
       "InvalidDataException: Multiple interrupted updates require manual recovery."},
      {"a link",
       [&] {
         // The link points to a valid marker outside the directory, so only its being a link
         // causes the refusal.
         MakeDirectories(Markers()), MakeSymlink(temp / "elsewhere.json", Marker("abc.json"));
       },
       "InvalidDataException: Update recovery markers cannot be reparse points."},
      // Read without blocking: a FIFO must not hang every launch while the lease is held.
      {"a fifo", [&] { MakeDirectories(Markers()), ::mkfifo(Marker("abc.json").c_str(), 0600); },
       "IOException: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Markers());
    c.arrange();
    EXPECT_TRUE(RecoveryRequiredStore::HasPending(root)) << c.name;
    EXPECT_TRUE(FailureOf([&] { Recover(); }).starts_with(c.failure))
        << c.name << ": " << FailureOf([&] { Recover(); });
    // Each refused marker stays in place.
    EXPECT_TRUE(PathExists(Marker("abc.json"))) << c.name;
  }
  EXPECT_TRUE(calls.empty());
}

// The callback gets the marker's own user data root, normalized to "/u/data". An extra field and a
// null cause are tolerated, and the marker is deleted after the callback completes.
TEST_F(RecoveryStoreTest, CompletesWithTheMarkersOwnUserDataRootAndDeletesOnlyThenTheMarker) {
  WriteCurrent({{"runtime/electron", "runtime/electron/1.0.0"}});
  WriteMarker("abc.json",
              "{\"transactionId\":\"abc\",\"productVersion\":\"2.0.0\",\"userDataRoot\":\"/u/x/../"
              "data\",\"causes\":[\"x\",null],\"other\":1}");
  EXPECT_EQ(Recover(), ColdRecoveryResult::Completed);
  EXPECT_EQ(calls, std::vector<std::string>{root + "|/u/data"});
  EXPECT_FALSE(PathExists(Marker("abc.json")));

  WriteMarker("abc.json", ValidMarker("abc"));
  const auto failing = [&] {
    RecoveryRequiredStore::RecoverColdStart(root, {}, fileSystem,
                                            [](const std::string&, const std::string&) {
                                              throw Vorn::Platform::IOException("Disk gone.");
                                            });
  };
  // The callback's exception propagates unchanged and the marker is kept, so the next start fails
  // the same way.
  EXPECT_EQ(FailureOf(failing), "IOException: Disk gone.");
  EXPECT_EQ(FailureOf(failing), "IOException: Disk gone.");  // the next start tries again
  EXPECT_TRUE(PathExists(Marker("abc.json")));

  // With a marker pending, a missing current.json fails recovery, unlike the nothing-pending case
  // above.
  std::filesystem::remove(root + "/current.json");
  EXPECT_TRUE(FailureOf([&] { Recover(); }).starts_with("FileNotFoundException"))
      << FailureOf([&] { Recover(); });
  // current.json is still missing here, yet the empty callback is reported, so the callback is
  // checked first.
  EXPECT_EQ(FailureOf([&] { RecoveryRequiredStore::RecoverColdStart(root, {}, fileSystem, {}); }),
            "ArgumentNullException: Value cannot be null. (Parameter 'recover')");
}

// A live path inside an active version directory defers recovery: the marker stays and the
// callback is not run. Matching ignores case and resolves "..". The version directory itself, a
// version named only by the previous state, a sibling such as "2.0.0-b", and a relative path do
// not count.
TEST_F(RecoveryStoreTest, DefersWhileAProcessRunsBelowAnActiveVersionDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  WriteCurrent({{"runtime/electron", "runtime/electron/2.0.0"}, {"app/main", "app/main/2.0.0"}},
               {{"runtime/electron", "runtime/electron/1.0.0"}, {"app/main", "app/main/1.0.0"}});
  struct Case {
    std::string live;
    bool running;
  } cases[] = {
      {root + "/runtime/electron/2.0.0/electron.exe", true},
      {root + "/APP/Main/2.0.0/bin/node", true},
      {root + "/app/main/x/../2.0.0/tool", true},
      {root + "/runtime/electron/2.0.0", false},  // the directory itself is no executable in it
      {root + "/runtime/electron/1.0.0/electron.exe", false},  // named only by previous.json
      {root + "/runtime/electron/2.0.0-b/electron.exe", false},
      {std::filesystem::path(root + "/runtime/electron/2.0.0/electron.exe")
           .lexically_relative(cwd)
           .string(),
       false},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Rewritten each time, because a Completed case deletes the marker.
    WriteMarker("abc.json", ValidMarker("abc"));
    EXPECT_EQ(RecoveryRequiredStore::HasActiveComponentProcess(root, {c.live}), c.running)
        << c.live;
    EXPECT_EQ(Recover({c.live}),
              c.running ? ColdRecoveryResult::ProcessRunning : ColdRecoveryResult::Completed)
        << c.live;
    EXPECT_EQ(PathExists(Marker("abc.json")), c.running) << c.live;
    EXPECT_EQ(calls.empty(), c.running) << c.live;
  }
}

TEST_F(RecoveryStoreTest, MatchesTheKernelsResolvedPathBelowALinkedInstallRoot) {
  MakeDirectories(temp / "real/install");
  MakeSymlink(temp / "real", temp / "linked");
  // root is repointed through the link, and the fixture helpers use the new value.
  root = temp / "linked/install";
  WriteCurrent({{"runtime/electron", "runtime/electron/2.0.0"}});
  MakeDirectories(root + "/runtime/electron/2.0.0");
  // The kernel names a running executable through the real directory only.
  const std::string live = temp / "real/install/runtime/electron/2.0.0/electron.exe";
  // A live path given through the real directory still matches an active version below the linked
  // root, while one in an inactive version does not.
  EXPECT_TRUE(RecoveryRequiredStore::HasActiveComponentProcess(root, {live}));
  EXPECT_FALSE(RecoveryRequiredStore::HasActiveComponentProcess(
      root, {temp / "real/install/runtime/electron/1.0.0/electron.exe"}));
}
