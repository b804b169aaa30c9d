/*
 * Tests UpdateJournal, the per-transaction record stored at update/transactions/<id>.json under
 * the install root. WriteJournal writes the id, phase, previous and next component maps, and
 * reused roots in a fixed CRLF form. It creates and syncs the journal directories, then writes the
 * document through a temporary file that is synced and renamed into place. ReadJournal parses the
 * file, fills defaults for absent optional members, and checks the install roots, component
 * ownership and reused roots. MutationRecorder records file system steps, or fails a chosen one,
 * so the tests can check their order and the cleanup after a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Failure.h"
#include "Support/FileSystemObservers.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::FileSystem::Mutation;
using namespace Vorn::Testing;
namespace FileSystem = Vorn::Platform::FileSystem;

namespace {

// These are compared as the whole "Type: message" text from FailureOf, so a change in wording in
// the journal code breaks them.
const std::string Invalid = "InvalidDataException: The update transaction journal is invalid.";
const std::string Incomplete =
    "InvalidDataException: The update transaction journal is incomplete.";
const std::string Foreign =
    "InvalidDataException: The update journal belongs to another install root.";
const std::string Ownership =
    "InvalidDataException: The update journal contains invalid component ownership.";
const std::string ReusedOwnership =
    "InvalidDataException: The update journal contains invalid reused component ownership.";

// The layout pairs the install root with a separate user directory. Only root exists at the start;
// update/transactions appears only when a test or WriteJournal creates it.
struct JournalTest : ::testing::Test {
  TempDirectory temp;
  std::string root = temp / "install";
  UpdateLayout layout{root, temp / "user"};

  JournalTest() { MakeDirectories(root); }

  ComponentMap Map(std::initializer_list<ComponentDictionary::Entry> entries) const {
    return ComponentMap{root, ComponentDictionary(entries)};
  }

  // Next upgrades app/main and adds knowledge. Those two new roots are the reused ones, which
  // satisfies the reused-root rule: each appears in next, differs from previous and is listed
  // once.
  UpdateJournal Sample() const {
    return UpdateJournal{
        .TransactionId = TxId("0123abcd"),
        .Phase = UpdatePhase::DataBackedUp,
        .Previous =
            Map({{"runtime/electron", "runtime/electron/30.0.1"}, {"app/main", "app/main/1.0.0"}}),
        .Next = Map({{"runtime/electron", "runtime/electron/30.0.1"},
                     {"app/main", "app/main/2.0.0"},
                     {"knowledge", "knowledge/2026.1.0"}}),
        .ReusedComponentRoots = {"app/main/2.0.0", "knowledge/2026.1.0"},
    };
  }

  // The file is named after the transaction id and sits two levels below the install root.
  std::string JournalPath(const std::string& id) const {
    return root + "/update/transactions/" + id + ".json";
  }
};

// A journal document for the id "abc" with every member as written; each override replaces
// one member's JSON value (absent: the member is left out), and members not written by
// default go at the end.
std::string Document(
    const std::string& root,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {}) {
  const auto map = [&](const std::string& components) {
    return "{\"installRoot\": \"" + root + "\", \"components\": " + components + "}";
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> members = {
      {"transactionId", "\"abc\""},
      {"phase", "\"activated\""},
      {"previous", map("{\"app/main\": \"app/main/1.0.0\", \"knowledge\": \"knowledge/1\"}")},
      {"next", map("{\"app/main\": \"app/main/2.0.0\", \"knowledge\": \"knowledge/1\"}")},
      {"reusedComponentRoots", "[\"app/main/2.0.0\"]"},
  };
  // An override replaces a listed member's value in place, and a nullopt value removes it. Names
  // not in the defaults are appended, which lets rows add unknown members or differently cased
  // member names.
  for (const auto& [name, value] : overrides) {
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const auto& member) { return member.first == name; });
    if (found != members.end()) {
      found->second = value;
    } else {
      members.emplace_back(name, value);
    }
  }
  std::string json = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // The separator goes before every member except the first, which is detected by the text being
    // only the opening brace.
    if (json.size() > 1) json += ", ";
    json += "\"" + name + "\": " + *value;
  }
  return json + "}";
}

// Matches the map lambda inside Document, for rows that replace a whole map member.
std::string MapJson(const std::string& root, const std::string& components) {
  return "{\"installRoot\": \"" + root + "\", \"components\": " + components + "}";
}

}  // namespace

TEST_F(JournalTest, WritesTheDocumentByteForByte) {
  UpdateJournal::WriteJournal(layout, Sample());
  // The journal is written with its members in a fixed order, CRLF line ends, nested indents and
  // the phase in its hyphenated written name. Reading the file back must give a journal equal to
  // Sample.
  EXPECT_EQ(ReadFile(JournalPath("0123abcd")),
            "{\r\n"
            "  \"transactionId\": \"0123abcd\",\r\n"
            "  \"phase\": \"data-backed-up\",\r\n"
            "  \"previous\": {\r\n"
            "    \"installRoot\": \"" +
                root +
                "\",\r\n"
                "    \"components\": {\r\n"
                "      \"runtime/electron\": \"runtime/electron/30.0.1\",\r\n"
                "      \"app/main\": \"app/main/1.0.0\"\r\n"
                "    }\r\n"
                "  },\r\n"
                "  \"next\": {\r\n"
                "    \"installRoot\": \"" +
                root +
                "\",\r\n"
                "    \"components\": {\r\n"
                "      \"runtime/electron\": \"runtime/electron/30.0.1\",\r\n"
                "      \"app/main\": \"app/main/2.0.0\",\r\n"
                "      \"knowledge\": \"knowledge/2026.1.0\"\r\n"
                "    }\r\n"
                "  },\r\n"
                "  \"reusedComponentRoots\": [\r\n"
                "    \"app/main/2.0.0\",\r\n"
                "    \"knowledge/2026.1.0\"\r\n"
                "  ]\r\n"
                "}");
  EXPECT_EQ(UpdateJournal::ReadJournal(layout, TxId("0123abcd")), Sample());

  UpdateJournal empty{TxId("e"), UpdatePhase::RolledBack, Map({}), Map({}), {}};
  // Empty maps are written as {} and an empty reused list as [], each on the member's own line.
  UpdateJournal::WriteJournal(layout, empty);
  EXPECT_EQ(ReadFile(JournalPath("e")),
            "{\r\n  \"transactionId\": \"e\",\r\n  \"phase\": \"rolled-back\",\r\n"
            "  \"previous\": {\r\n    \"installRoot\": \"" +
                root + "\",\r\n    \"components\": {}\r\n  },\r\n" +
                "  \"next\": {\r\n    \"installRoot\": \"" + root +
                "\",\r\n    \"components\": {}\r\n  },\r\n  \"reusedComponentRoots\": []\r\n}");
}

TEST_F(JournalTest, EveryPhaseHasItsWrittenNameAndReadsBack) {
  const std::pair<UpdatePhase, std::string> phases[] = {
      {UpdatePhase::Created, "created"},
      {UpdatePhase::Downloaded, "downloaded"},
      {UpdatePhase::Assembled, "assembled"},
      {UpdatePhase::DataBackedUp, "data-backed-up"},
      {UpdatePhase::Activated, "activated"},
      {UpdatePhase::Healthy, "healthy"},
      {UpdatePhase::CleanupComplete, "cleanup-complete"},
      {UpdatePhase::RolledBack, "rolled-back"},
  };
  // Each phase is written into the same file in turn, so each pass overwrites the previous phase's
  // journal.
  for (const auto& [phase, written] : phases) {
    const UpdateJournal journal = Sample().WithPhase(phase);
    UpdateJournal::WriteJournal(layout, journal);
    EXPECT_NE(ReadFile(JournalPath("0123abcd")).find("\"phase\": \"" + written + "\""),
              std::string::npos)
        << written;
    EXPECT_EQ(UpdateJournal::ReadJournal(layout, TxId("0123abcd")), journal) << written;
  }
  // Code relies on the phase order: Activated compares at or above DataBackedUp, and DataBackedUp
  // has the value 3.
  EXPECT_GE(UpdatePhase::Activated, UpdatePhase::DataBackedUp);
  EXPECT_EQ(static_cast<int>(UpdatePhase::DataBackedUp), 3);
}

TEST_F(JournalTest, ReadAcceptsWhatTheDocumentRulesAllowAndNothingMore) {
  MakeDirectories(temp / "linked-target");
  MakeDirectories(root + "/update/transactions");
  std::string upperRoot = root;
  // Uppercasing the whole root gives an install root that differs only in letter case.
  std::transform(upperRoot.begin(), upperRoot.end(), upperRoot.begin(),
                 Vorn::Platform::Text::AsciiToUpper);

  struct Case {
    std::string name;
    std::string document;
    std::string failure;
    // The expected phase is checked only on rows that must read without failure.
    std::optional<UpdatePhase> phase = std::nullopt;
  };
  const auto withMember = [&](const std::string& member, std::optional<std::string> value) {
    return Document(root, {{member, std::move(value)}});
  };
  const auto nextComponents = [&](const std::string& components) {
    return withMember("next", MapJson(root, components));
  };
  // Phase text matches either the written or the member name in any letter case, after trimming
  // blanks around it; an absent phase reads as Created. Reused roots must appear in next, differ
  // from previous, be listed once and match case exactly, and an absent or null list reads as
  // empty. An id differing from the requested one, even only in case, is Incomplete. An install
  // root is compared after resolving ".." but with case. A repeated component keeps its last
  // value, so the bad "app/x/1" is overwritten and the row is accepted.
  const std::vector<Case> cases = {
      // The phase: a string holding its written or member name, any letter case, blanks
      // around it ignored.
      {"written name", withMember("phase", "\"data-backed-up\""), "", UpdatePhase::DataBackedUp},
      {"written name in capitals", withMember("phase", "\"DATA-BACKED-UP\""), "",
       UpdatePhase::DataBackedUp},
      {"member name", withMember("phase", "\"DataBackedUp\""), "", UpdatePhase::DataBackedUp},
      {"member name in small letters", withMember("phase", "\"databackedup\""), "",
       UpdatePhase::DataBackedUp},
      {"surrounding blanks", withMember("phase", "\" rolled-back\\t\""), "",
       UpdatePhase::RolledBack},
      {"no phase", withMember("phase", std::nullopt), "", UpdatePhase::Created},
      {"phase as a number", withMember("phase", "3"), Invalid},
      {"phase as digits", withMember("phase", "\"3\""), Invalid},
      {"phase with underscores", withMember("phase", "\"data_backed_up\""), Invalid},
      {"phase with inner blanks", withMember("phase", "\"data backed up\""), Invalid},
      {"two phases", withMember("phase", "\"created, downloaded\""), Invalid},
      {"empty phase", withMember("phase", "\"\""), Invalid},
      {"null phase", withMember("phase", "null"), Invalid},
      // Reused roots.
      {"no reused roots", withMember("reusedComponentRoots", std::nullopt), "",
       UpdatePhase::Activated},
      {"null reused roots", withMember("reusedComponentRoots", "null"), "", UpdatePhase::Activated},
      {"a reused root unchanged between the maps",
       withMember("reusedComponentRoots", "[\"knowledge/1\"]"), ReusedOwnership},
      {"a reused root listed twice",
       withMember("reusedComponentRoots", "[\"app/main/2.0.0\", \"app/main/2.0.0\"]"),
       ReusedOwnership},
      {"a null reused root", withMember("reusedComponentRoots", "[null]"), ReusedOwnership},
      {"a reused root not in next", withMember("reusedComponentRoots", "[\"app/main/3.0.0\"]"),
       ReusedOwnership},
      {"a reused root in another case", withMember("reusedComponentRoots", "[\"App/main/2.0.0\"]"),
       ReusedOwnership},
      {"reused roots as text", withMember("reusedComponentRoots", "\"app/main/2.0.0\""), Invalid},
      // The id.
      {"no id", withMember("transactionId", std::nullopt), Incomplete},
      {"null id", withMember("transactionId", "null"), Incomplete},
      {"id in another case", withMember("transactionId", "\"ABC\""), Incomplete},
      {"id under the record's own name",
       Document(root, {{"transactionId", std::nullopt}, {"TransactionId", "\"abc\""}}), Incomplete},
      {"id as a number", withMember("transactionId", "7"), Invalid},
      // The maps.
      {"no next", withMember("next", std::nullopt), Incomplete},
      {"null previous", withMember("previous", "null"), Incomplete},
      {"next without install root", withMember("next", "{\"components\": {}}"), Incomplete},
      {"next with null components",
       withMember("next", "{\"installRoot\": \"" + root + "\", \"components\": null}"), Incomplete},
      {"previous as text", withMember("previous", "\"x\""), Invalid},
      {"a component root as a number", nextComponents("{\"app/main\": 2}"), Invalid},
      {"another install root", withMember("next", MapJson(temp / "other", "{}")), Foreign},
      {"an install root differing in letter case", withMember("next", MapJson(upperRoot, "{}")),
       Foreign},
      {"an install root written another way",
       withMember("next", MapJson(root + "/../install", "{\"app/main\": \"app/main/2.0.0\"}")), "",
       UpdatePhase::Activated},
      {"a root below its version", nextComponents("{\"app/main\": \"app/main/1.0.0/x\"}"),
       Ownership},
      {"a root of another component", nextComponents("{\"app/main\": \"app/other/1.0.0\"}"),
       Ownership},
      {"a root without a version", nextComponents("{\"app/main\": \"app/main\"}"), Ownership},
      {"a root with an empty version", nextComponents("{\"app/main\": \"app/main/\"}"),
       "InvalidDataException: The update path contains an unsafe segment."},
      {"an unsafe component name", nextComponents("{\"../x\": \"../x/1\"}"),
       "InvalidDataException: The update path contains an unsafe segment."},
      {"a null component root", nextComponents("{\"app/main\": null}"),
       "InvalidDataException: The update path is not relative."},
      // Unchanged roots are resolved too: "knowledge" is linked for this row only.
      {"a root through a link", Document(root),
       "InvalidDataException: Update paths cannot cross reparse points."},
      {"a component named twice",
       nextComponents("{\"app/main\": \"app/x/1\", \"app/main\": \"app/main/2.0.0\"}"), "",
       UpdatePhase::Activated},
      {"empty components",
       Document(root, {{"next", MapJson(root, "{}")}, {"reusedComponentRoots", "[]"}}), "",
       UpdatePhase::Activated},
      // The document.
      {"an unknown member", withMember("comment", "\"kept out\""), "", UpdatePhase::Activated},
      {"a byte-order mark", "\xEF\xBB\xBF" + Document(root), Invalid},
      {"a comment", "// journal\n" + Document(root), Invalid},
      {"a trailing comma", Document(root).insert(Document(root).size() - 1, ","), Invalid},
      {"nesting deeper than 64", withMember("deep", std::string(64, '[') + std::string(64, ']')),
       Invalid},
      {"nesting of 64", withMember("deep", std::string(63, '[') + std::string(63, ']')), "",
       UpdatePhase::Activated},
      {"a null document", "null", Incomplete},
      {"an array document", "[]", Invalid},
      {"not JSON", "{\"transactionId\": ", Invalid},
  };
  for (const auto& c : cases) {
    // The symlink exists only for the link row and is removed after it, because every other row
    // points "knowledge" at a plain path.
    const bool linkRow = c.name == "a root through a link";
    if (linkRow) MakeSymlink(temp / "linked-target", root + "/knowledge");
    WriteFile(JournalPath("abc"), c.document);
    std::optional<UpdateJournal> journal;
    EXPECT_EQ(FailureOf([&] { journal = UpdateJournal::ReadJournal(layout, TxId("abc")); }),
              c.failure)
        << c.name << ": " << c.document;
    if (c.failure.empty()) {
      EXPECT_EQ(journal->Phase, c.phase) << c.name;
    }
    if (linkRow) std::filesystem::remove(root + "/knowledge");
  }
}

// ReadJournal gives an absent phase the value Created and absent reused roots an empty list, and
// it drops unknown members. Writing the result back therefore writes an explicit empty list and
// never writes the comment.
TEST_F(JournalTest, ReadFillsWhatTheDocumentLeavesOut) {
  MakeDirectories(root + "/update/transactions");
  WriteFile(JournalPath("abc"), Document(root, {{"phase", std::nullopt},
                                                {"reusedComponentRoots", std::nullopt},
                                                {"comment", "\"not written back\""}}));
  UpdateJournal journal = UpdateJournal::ReadJournal(layout, TxId("abc"));
  EXPECT_EQ(journal.Phase, UpdatePhase::Created);
  EXPECT_TRUE(journal.ReusedComponentRoots.empty());
  EXPECT_EQ(journal.Next.Components,
            ComponentDictionary({{"app/main", "app/main/2.0.0"}, {"knowledge", "knowledge/1"}}));

  UpdateJournal::WriteJournal(layout, journal.WithPhase(UpdatePhase::Downloaded));
  const std::string written = ReadFile(JournalPath("abc"));
  EXPECT_EQ(written.find("comment"), std::string::npos);
  EXPECT_NE(written.find("\"reusedComponentRoots\": []"), std::string::npos);
}

TEST_F(JournalTest, ReadOfAMissingOrMisnamedJournalFails) {
  // Only the exception type prefix is compared: 28 characters for the directory case and 23 for
  // the file case.
  EXPECT_EQ(FailureOf([&] { UpdateJournal::ReadJournal(layout, TxId("abc")); }).substr(0, 28),
            "DirectoryNotFoundException: ");
  MakeDirectories(root + "/update/transactions");
  EXPECT_EQ(FailureOf([&] { UpdateJournal::ReadJournal(layout, TxId("abc")); }).substr(0, 23),
            "FileNotFoundException: ");
  EXPECT_EQ(FailureOf([&] {
              // The transaction id "a b" is refused by ValidateTransactionId before any read is
              // attempted.
              UpdateJournal::ReadJournal(layout, UpdateLayout::ValidateTransactionId("a b"));
            }),
            "InvalidDataException: The update transaction ID is invalid.");
  // A journal file that is a symlink is refused with the updater's reparse-point message rather
  // than followed.
  MakeSymlink(temp.Path(), root + "/update/transactions/abc.json");
  EXPECT_EQ(FailureOf([&] { UpdateJournal::ReadJournal(layout, TxId("abc")); }),
            "InvalidDataException: Updater paths cannot cross reparse points.");
}

TEST_F(JournalTest, ValidateJournalMapComparesTheInstallRootExactly) {
  // Appending a letter to the root is enough to make the map belong to another install root.
  EXPECT_EQ(FailureOf([&] { UpdateJournal::ValidateJournalMap(layout, Sample().Next); }), "");
  ComponentMap other = Sample().Next;
  other.InstallRoot = std::string(root).append("X");
  EXPECT_EQ(FailureOf([&] { UpdateJournal::ValidateJournalMap(layout, other); }), Foreign);
}

// The recorder captures every mutation made during one write. Each new directory is created and
// its parent synced at once. The chain from root to the journal directory is then synced again on
// every write, before the temporary file is created, written, synced, renamed and its directory
// synced.
TEST_F(JournalTest, WriteCreatesTheJournalDirectoryDurablyAndLeavesNoTemporaryFile) {
  MutationRecorder recorder;
  UpdateJournal::WriteJournal(layout, Sample());

  const std::string update = root + "/update";
  const std::string transactions = update + "/transactions";
  EXPECT_EQ(Names(transactions), std::vector<std::string>{"0123abcd.json"});
  const auto& seen = recorder.seen;
  ASSERT_EQ(seen.size(), 11u);
  // Each new directory's entry synced at once, and the entries leading to the journal
  // directory synced on every write.
  EXPECT_EQ(seen[0], std::make_pair(Mutation::MakeDirectory, update));
  EXPECT_EQ(seen[1], std::make_pair(Mutation::SyncDirectory, root));
  EXPECT_EQ(seen[2], std::make_pair(Mutation::MakeDirectory, transactions));
  EXPECT_EQ(seen[3], std::make_pair(Mutation::SyncDirectory, update));
  EXPECT_EQ(seen[4], std::make_pair(Mutation::SyncDirectory, update));
  EXPECT_EQ(seen[5], std::make_pair(Mutation::SyncDirectory, root));
  EXPECT_EQ(seen[6].first, Mutation::Create);
  const std::string temporary = seen[6].second;
  EXPECT_TRUE(temporary.starts_with(transactions + "/.0123abcd.")) << temporary;
  EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
  // The temporary name is ".<id>." followed by a 32-character part and ".tmp", hidden beside the
  // target in the same directory so that the rename stays within one directory.
  EXPECT_EQ(temporary.size(), transactions.size() + std::string("/.0123abcd.").size() + 32 + 4);
  EXPECT_EQ(seen[7], std::make_pair(Mutation::Write, temporary));
  EXPECT_EQ(seen[8], std::make_pair(Mutation::Sync, temporary));
  EXPECT_EQ(seen[9], std::make_pair(Mutation::Rename, temporary));
  EXPECT_EQ(seen[10], std::make_pair(Mutation::SyncDirectory, transactions));
}

TEST_F(JournalTest, AFailedWriteKeepsTheOldJournalAndRemovesTheTemporaryFile) {
  UpdateJournal::WriteJournal(layout, Sample());
  const std::string before = ReadFile(JournalPath("0123abcd"));
  const std::string transactions = root + "/update/transactions";
  // Each step in turn is made to fail with "Interrupted.". The old journal must keep its bytes,
  // and only the journal file may remain, so the temporary file is removed on every failure path.
  for (const Mutation failOn : {Mutation::Write, Mutation::Sync, Mutation::Rename}) {
    MutationRecorder recorder(failOn);
    EXPECT_EQ(FailureOf([&] {
                UpdateJournal::WriteJournal(layout, Sample().WithPhase(UpdatePhase::Activated));
              }),
              "IOException: Interrupted.");
    EXPECT_EQ(ReadFile(JournalPath("0123abcd")), before);
    EXPECT_EQ(Names(transactions), std::vector<std::string>{"0123abcd.json"});
  }

  // A journal path that a directory occupies: the move fails, and the temporary goes too.
  MakeDirectories(JournalPath("dir") + "/inside");
  UpdateJournal other = Sample();
  other.TransactionId = TxId("dir");
  EXPECT_NE(FailureOf([&] { UpdateJournal::WriteJournal(layout, other); }), "");
  // dir.json is the blocking directory itself; no temporary file for "dir" remains.
  EXPECT_EQ(Names(transactions), (std::vector<std::string>{"0123abcd.json", "dir.json"}));
}

TEST_F(JournalTest, WriteRefusesABadIdAndALinkedJournalDirectory) {
  // A journal can only hold an id that was read and judged; "../x" stops there.
  UpdateJournal bad = Sample();
  // ValidateTransactionId throws inside the same lambda, so WriteJournal never runs with "../x".
  EXPECT_EQ(FailureOf([&] {
              bad.TransactionId = UpdateLayout::ValidateTransactionId("../x");
              UpdateJournal::WriteJournal(layout, bad);
            }),
            "InvalidDataException: The update transaction ID is invalid.");
  MakeDirectories(root + "/update");
  MakeDirectories(temp / "elsewhere");
  MakeSymlink(temp / "elsewhere", root + "/update/transactions");
  // A symlinked transactions directory is refused, and its target stays empty, so nothing was
  // written through the link.
  EXPECT_EQ(FailureOf([&] { UpdateJournal::WriteJournal(layout, Sample()); }),
            "InvalidDataException: Updater paths cannot cross reparse points.");
  EXPECT_EQ(Names(temp / "elsewhere"), std::vector<std::string>{});
}

// Found with the pointer fuzz target, whose root check the journal shares in form: the
// path rules refused these roots as argument errors.
TEST_F(JournalTest, AnEmptyOrNulHoldingInstallRootIsAnotherInstallRoot) {
  // The transactions directory is created on each pass, although creating it once would do. An
  // empty root and a root holding a NUL character, injected as a JSON escape, must both report
  // Foreign.
  for (const std::string& documentRoot : {std::string(""), root + "\\u0000"}) {
    MakeDirectories(root + "/update/transactions");
    WriteFile(JournalPath("abc"), Document(documentRoot));
    EXPECT_EQ(FailureOf([&] { UpdateJournal::ReadJournal(layout, TxId("abc")); }), Foreign)
        << documentRoot;
  }
}
