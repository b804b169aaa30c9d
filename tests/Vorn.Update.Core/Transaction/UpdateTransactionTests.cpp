/*
 * Tests UpdateTransaction across its whole cycle. PrepareAsync checks a plan, writes a journal,
 * checks disk space, downloads from a scripted HTTP server and assembles a staging tree. Activate
 * backs up user data, moves staged versions into the install and switches current.json. Commit
 * marks the journal healthy and cleans up, and Rollback undoes whatever step was reached. The
 * fixture helpers read journals, pointer files and snapshots of the install and user-data roots.
 * Injected space, volume-identity and fault-point callbacks let tests force each failure, and
 * every test checks both the exact FailureOf text and the files left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/RecordingSink.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "UpdateTransactionFixture.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Volume.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing::Transactions;
using Vorn::Platform::CancellationSource;
using namespace Vorn::Testing;

namespace {

// 6 + 3 bytes fetched, 6 + 4 + 3 staged.
constexpr std::int64_t MainDownloadBytes = 9;
// 13 bytes come from index.js "main-2" (6), lib/util.js "util" (4) and new.js "new" (3).
// lib/util.js is in the staged tree but not among the downloads.
constexpr std::int64_t MainStagedBytes = 13;
// "A=1" and "{}": 5 bytes in all, the largest 3.
constexpr std::int64_t UserDataTotal = 5;
// The user-data volume needs UserDataTotal + UserDataLargest + Margin, which is 5 + 3 + Margin for
// the fixture's data.
constexpr std::int64_t UserDataLargest = 3;
// The fixed margin added to each volume's need for the small main plan.
// ALargeNeedGetsATenthAsItsMargin shows that a large need gets a tenth of itself as margin
// instead.
constexpr std::int64_t Margin = 67'108'864;

// Derives from IOException, so faults thrown from the fault-point callback come out of FailureOf
// as "IOException: Injected.".
class InjectedFault : public Vorn::Platform::IOException {
 public:
  using IOException::IOException;
};

// Adds plan builders and on-disk readers to the installed-state fixture. Every helper reads the
// live disk, so a result reflects the moment it is called.
class UpdateTransactionTest : public InstalledTransactionTest {
 protected:
  // The pointer map expected after MainPlan: app/main moves to 2.0.0 while runtime/electron stays
  // at 1.0.0.
  ComponentMap Next() const {
    return MapOf(install,
                 {{"app/main", "app/main/2.0.0"}, {"runtime/electron", "runtime/electron/1.0.0"}});
  }
  // One component, app/main 2.0.0 with the NewMain files, plus two downloads of 6 and 3 bytes.
  // Together these give MainDownloadBytes.
  static UpdatePlan MainPlan() {
    return Plan(
        {Component("app/main", "2.0.0", NewMain)},
        {Download("app/main/2.0.0/index.js", "main-2"), Download("app/main/2.0.0/new.js", "new")});
  }

  // Builds a transaction on the fixture's layout and client. Callbacks left empty are passed
  // through as given, which the default-provider tests depend on.
  std::unique_ptr<UpdateTransaction> Transaction(
      UpdateTransaction::AvailableSpaceProvider space = {},
      UpdateTransaction::FaultPointCallback fault = {},
      UpdateTransaction::VolumeIdentityProvider identity = {}) {
    return std::make_unique<UpdateTransaction>(layout, client, std::move(space), std::move(fault),
                                               std::move(identity));
  }

  // Uses the server's base address as the update root and passes no cancellation token.
  std::shared_ptr<const PreparedUpdate> Prepare(UpdateTransaction& transaction,
                                                const UpdatePlan& plan,
                                                IProgressSink<UpdateProgress>* sink = nullptr) {
    return transaction.PrepareAsync(&plan, server.BaseAddress(), sink);
  }

  // Reads the journal straight from disk, so it shows the phase last persisted, not the in-memory
  // state.
  UpdateJournal Journal(const std::string& id) const {
    return UpdateJournal::ReadJournal(layout, TxId(id));
  }
  // The one journal there is.
  UpdateJournal OnlyJournal() const {
    // The count is checked softly, but at(0) throws when there is no journal, so the test still
    // stops.
    const auto ids = JournalIds(install);
    EXPECT_EQ(ids.size(), 1u);
    return Journal(ids.at(0));
  }
  // Reads a pointer file such as current.json or previous.json from the install root.
  ComponentMap ReadPointer(const std::string& name) const {
    return ComponentPointerStore(install).Read(install + "/" + name);
  }
  // Compares with MapsEqual rather than ==, as the prepared-update checks below also do.
  bool CurrentIs(const ComponentMap& map) const {
    return ComponentPointerStore::MapsEqual(ReadPointer("current.json"), map);
  }
  // Staging lives under install/update/staging/<transaction id>.
  std::string StagingOf(const std::string& id) const { return install + "/update/staging/" + id; }
  // User-data backups live beside the user data, under update-backups/<transaction id>.
  std::string BackupOf(const std::string& id) const { return userData + "/update-backups/" + id; }
  // The install root without the engine's own "update" area.
  Snapshot Installation() const {
    Snapshot snapshot = TakeSnapshot(install);
    std::erase_if(snapshot, [](const auto& entry) {
      return entry.first == "update" || entry.first.starts_with("update/");
    });
    return snapshot;
  }
};

// ---------------------------------------------------------------------------------------
// Construction

TEST_F(UpdateTransactionTest, RefusesANullHttpClient) {
  // Only constructing with a null client is tested. The message names the parameter 'httpClient'.
  EXPECT_EQ(FailureOf([&] { UpdateTransaction(layout, nullptr); }),
            "ArgumentNullException: Value cannot be null. (Parameter 'httpClient')");
}

// ---------------------------------------------------------------------------------------
// Prepare

TEST_F(UpdateTransactionTest, PrepareStagesEveryNewVersionAndLeavesTheInstallationAlone) {
  // Taken before preparing, to prove that Prepare touches nothing outside the update area.
  const Snapshot before = Installation();
  RecordingSink<UpdateProgress> sink;
  auto transaction = Transaction();
  const UpdatePlan plan = MainPlan();
  const auto prepared = Prepare(*transaction, plan, &sink);

  const std::string& id = prepared->TransactionId().Text();
  // The transaction id is 32 lowercase hex digits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(prepared->DownloadBytes(), MainDownloadBytes);
  EXPECT_EQ(prepared->DownloadCount(), 2);
  EXPECT_TRUE(ComponentPointerStore::MapsEqual(prepared->Previous(), Current()));
  EXPECT_TRUE(ComponentPointerStore::MapsEqual(prepared->Next(), Next()));
  EXPECT_EQ(prepared->Plan(), plan);
  // Each staged root is staging/<id>/components/<component name>/<version>.
  const std::string staged = StagingOf(id) + "/components/app/main/2.0.0";
  EXPECT_EQ(prepared->StagedRoots(), (PreparedUpdate::RootMap{{"app/main", staged}}));
  EXPECT_EQ(prepared->TargetRoots(),
            (PreparedUpdate::RootMap{{"app/main", install + "/app/main/2.0.0"}}));
  // lib/util.js was never downloaded, yet it is staged alongside the two fetched files.
  EXPECT_EQ(
      TakeSnapshot(staged),
      (Snapshot{
          {"index.js", "main-2"}, {"lib", "<dir>"}, {"lib/util.js", "util"}, {"new.js", "new"}}));
  // A finished prepare leaves the journal at Assembled and keeps the result as Prepared().
  EXPECT_EQ(Journal(id).Phase, UpdatePhase::Assembled);
  EXPECT_EQ(transaction->Prepared(), prepared);
  EXPECT_EQ(Installation(), before);

  // The downloads add up to one figure for the whole update; assembly reports the file count.
  ASSERT_FALSE(sink.reports.empty());
  // The second-last report is the last download. Its completed and total bytes are both 9 because
  // the wrapper sums across files. The final report is assembly, 0 of the component's 3 files.
  const UpdateProgress& lastDownload = sink.reports.at(sink.reports.size() - 2);
  EXPECT_EQ(lastDownload.Phase, "downloading");
  EXPECT_EQ(lastDownload.BytesCompleted, MainDownloadBytes);
  EXPECT_EQ(lastDownload.BytesTotal, MainDownloadBytes);
  EXPECT_EQ(sink.reports.back(), (UpdateProgress{"assembling", "app/main", 0, 3, std::nullopt}));
}

// Each case breaks two things at once, so the message shows which check runs first. A null plan
// beats a bad root, missing components beat a missing root, and the root is checked before the
// already-prepared state.
TEST_F(UpdateTransactionTest, PrepareChecksItsArgumentsInOrder) {
  const UpdatePlan plan = MainPlan();
  // Downloads and a total that would pass every other check.
  UpdatePlan empty = MainPlan();
  // Only Components is cleared. The downloads and total stay valid, so the missing components are
  // the only fault.
  empty.Components.clear();
  const std::string base = server.BaseAddress();
  struct Case {
    const char* name;
    const UpdatePlan* plan;
    std::optional<std::string> root;
    bool alreadyPrepared;
    std::string expected;
  };
  const Case cases[] = {
      {"no plan, no root", nullptr, std::nullopt, false,
       "ArgumentNullException: Value cannot be null. (Parameter 'plan')"},
      {"no plan, relative root", nullptr, "upload/", true,
       "ArgumentNullException: Value cannot be null. (Parameter 'plan')"},
      {"no components", &empty, base, false,
       "ArgumentException: The update plan has no components. (Parameter 'plan')"},
      {"no components, no root", &empty, std::nullopt, true,
       "ArgumentException: The update plan has no components. (Parameter 'plan')"},
      {"no root", &plan, std::nullopt, true,
       "ArgumentNullException: Value cannot be null. (Parameter 'updateRoot')"},
      {"relative root", &plan, "upload/", true,
       "ArgumentException: The update root must be absolute. (Parameter 'updateRoot')"},
      {"empty root", &plan, "", false,
       "ArgumentException: The update root must be absolute. (Parameter 'updateRoot')"},
      {"already prepared", &plan, base, true,
       "InvalidOperationException: This update transaction already prepared an update."},
  };
  // One prepared transaction is shared by the cases that need the already-prepared state. Its
  // journal is the single one that must remain.
  auto held = Transaction();
  Prepare(*held, plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transaction is built only for cases that need one; otherwise the unique_ptr stays
    // null and the held object is used.
    auto fresh = c.alreadyPrepared ? nullptr : Transaction();
    UpdateTransaction& transaction = c.alreadyPrepared ? *held : *fresh;
    // The string_view points into c.root, which lives in the cases array for the whole call.
    const std::optional<std::string_view> root =
        c.root ? std::optional<std::string_view>(*c.root) : std::nullopt;
    EXPECT_EQ(FailureOf([&] { transaction.PrepareAsync(c.plan, root, nullptr); }), c.expected);
    // Still one journal, so none of these argument failures wrote a journal.
    EXPECT_EQ(JournalIds(install).size(), 1u);
  }
}

// Every spoiled plan must fail before install/update is even created, and it must leave Prepared()
// null.
TEST_F(UpdateTransactionTest, AnInvalidPlanFailsBeforeAnyStagingDirectoryExists) {
  struct Case {
    const char* name;
    void (*spoil)(UpdatePlan&);
    std::string expected;
  };
  const Case cases[] = {
      {"download total off by one", [](UpdatePlan& p) { p.DownloadBytes += 1; },
       "InvalidDataException: The update plan has an invalid download total."},
      {"negative total", [](UpdatePlan& p) { p.DownloadBytes = -1; },
       "InvalidDataException: The update plan is invalid."},
      {"negative download size", [](UpdatePlan& p) { p.Downloads[0].Size = -1; },
       "InvalidDataException: The update plan is invalid."},
      {"two components of one name", [](UpdatePlan& p) { p.Components.push_back(p.Components[0]); },
       "InvalidDataException: The update plan is invalid."},
      {"file hash of 63 digits", [](UpdatePlan& p) { p.Components[0].Files[0].Sha256.pop_back(); },
       "InvalidDataException: The update plan contains an invalid file."},
      {"negative file size", [](UpdatePlan& p) { p.Components[0].Files[1].Size = -1; },
       "InvalidDataException: The update plan contains an invalid file."},
      {"unsafe download path", [](UpdatePlan& p) { p.Downloads[0].Path = "../x"; },
       "InvalidDataException: The update path contains an unsafe segment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePlan plan = MainPlan();
    c.spoil(plan);
    auto transaction = Transaction();
    EXPECT_EQ(FailureOf([&] { Prepare(*transaction, plan); }), c.expected);
    // The whole update area is absent, not just this transaction's staging directory.
    EXPECT_FALSE(PathExists(install + "/update"));
    EXPECT_EQ(transaction->Prepared(), nullptr);
  }
}

// The target version already exists with exactly the planned files, so it is reused. Nothing is
// fetched or assembled and no progress is reported, but the journal records the reused root.
TEST_F(UpdateTransactionTest, AReusedOnlyPlanDownloadsAndAssemblesNothingAndJournalsTheRoot) {
  WriteFiles(install + "/app/main/2.0.0", NewMain);
  const Snapshot before = Installation();
  RecordingSink<UpdateProgress> sink;
  auto transaction = Transaction();
  // The downloads still listed belong only to the reused version: none is fetched.
  const auto prepared = Prepare(*transaction, MainPlan(), &sink);

  EXPECT_EQ(prepared->DownloadCount(), 0);
  EXPECT_EQ(prepared->DownloadBytes(), 0);
  EXPECT_TRUE(sink.reports.empty());
  EXPECT_TRUE(server.Requests().empty());
  const UpdateJournal journal = Journal(prepared->TransactionId().Text());
  EXPECT_EQ(journal.ReusedComponentRoots,
            (std::vector<std::optional<std::string>>{"app/main/2.0.0"}));
  // The raw journal text is searched as well, so the reused roots are known to be written to disk,
  // not only read back.
  EXPECT_NE(ReadFile(layout.GetJournalPath(prepared->TransactionId())).find("reusedComponentRoots"),
            std::string::npos);
  // The staged root is still named in the prepared update but never created.
  EXPECT_FALSE(PathExists(prepared->StagedRoots().at("app/main")));
  EXPECT_EQ(Installation(), before);

  // Activated in place: the very directory, verified, never moved.
  struct stat inode {};
  // Comparing inode numbers shows that activation kept the existing directory rather than
  // replacing it by a move or copy.
  ASSERT_EQ(::stat((install + "/app/main/2.0.0").c_str(), &inode), 0);
  transaction->Activate(prepared);
  transaction->Commit();
  struct stat after {};
  ASSERT_EQ(::stat((install + "/app/main/2.0.0").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, inode.st_ino);
  EXPECT_TRUE(CurrentIs(Next()));
}

// The main component is reused, so only the electron download is fetched. Its 10 bytes match the
// length of "electron-2".
TEST_F(UpdateTransactionTest, ADownloadWhoseContentOnlyAReusedVersionNeedsIsNotFetched) {
  WriteFiles(install + "/app/main/2.0.0", NewMain);
  auto transaction = Transaction();
  const auto prepared = Prepare(*transaction, MainAndElectronPlan());

  EXPECT_EQ(prepared->DownloadCount(), 1);
  EXPECT_EQ(prepared->DownloadBytes(), 10);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request path is the upload root plus StoreUrl of the content's SHA-256, not the plan path.
  EXPECT_EQ(requests[0].Target, "/upload/" + StoreUrl(Sha256Of("electron-2")));
  EXPECT_EQ(Journal(prepared->TransactionId().Text()).ReusedComponentRoots,
            (std::vector<std::optional<std::string>>{"app/main/2.0.0"}));
}

// Each case sets up a bad existing target. Prepare must fail with no journal and no staging, and
// must leave the installation as it was.
TEST_F(UpdateTransactionTest, AnUnusableExistingTargetFailsBeforeAnyJournalAndIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::string& install);
    UpdatePlan plan;
    std::string expected;
  };
  const Case cases[] = {
      {"one extra file",
       [](const std::string& root) {
         WriteFiles(root + "/app/main/2.0.0", NewMain);
         WriteFile(root + "/app/main/2.0.0/extra.txt", "x");
       },
       MainPlan(),
       "InvalidDataException: The component is incomplete or contains unexpected files."},
      {"a file in its place",
       [](const std::string& root) { WriteFile(root + "/app/main/2.0.0", "not a directory"); },
       MainPlan(), "InvalidDataException: A retained component root is not a directory."},
      {"the active version", [](const std::string&) {},
       Plan({Component("app/main", "1.0.0", OldMain)}, {}),
       "InvalidDataException: A reused component root must change the current component pointer."},
      // Last: it takes the active version away.
      {"the active version, its directory gone",
       [](const std::string& root) { std::filesystem::remove_all(root + "/app/main/1.0.0"); },
       Plan({Component("app/main", "1.0.0", OldMain)}, {}),
       "InvalidDataException: The update plan must change the current component pointer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(install);
    const Snapshot before = Installation();
    auto transaction = Transaction();
    EXPECT_EQ(FailureOf([&] { Prepare(*transaction, c.plan); }), c.expected);
    EXPECT_TRUE(JournalIds(install).empty());
    EXPECT_TRUE(TakeSnapshot(install + "/update/staging").empty());
    EXPECT_EQ(Installation(), before);
    // Clears app/main/2.0.0 between cases. The removed 1.0.0 in the last case is not restored, so
    // that case must stay last.
    std::filesystem::remove_all(install + "/app/main/2.0.0");
  }
}

// With current.json missing, the pointer read fails. No journal may exist and the staging
// directory must be empty.
TEST_F(UpdateTransactionTest,
       AFailingReadOfTheCurrentPointerDeletesTheStagingTreeAndWritesNoJournal) {
  std::filesystem::remove(install + "/current.json");
  auto transaction = Transaction();
  // rfind(..., 0) == 0 is a prefix test, because the message after the exception type varies.
  EXPECT_EQ(
      FailureOf([&] { Prepare(*transaction, MainPlan()); }).rfind("FileNotFoundException: ", 0),
      0u);
  EXPECT_TRUE(JournalIds(install).empty());
  EXPECT_TRUE(TakeSnapshot(install + "/update/staging").empty());
}

// The server sends two bytes of the first file and then stalls. The first progress report cancels
// the source, so the download ends in OperationCanceledException.
TEST_F(UpdateTransactionTest, CancellationDuringADownloadLeavesNoStagingTreeAndARolledBackJournal) {
  // The first file stalls after two bytes; the sink cancels on hearing of them.
  ScriptedResponse stalled = ScriptedResponse::Ok("main-2");
  stalled.StallAfter = 2;
  server.Serve("/upload/" + StoreUrl(Sha256Of("main-2")), stalled);
  CancellationSource source;
  struct CancellingSink final : IProgressSink<UpdateProgress> {
    CancellationSource* source;
    void Report(const UpdateProgress&) override { source->Cancel(); }
  } sink;
  sink.source = &source;

  auto transaction = Transaction();
  const UpdatePlan plan = MainPlan();
  EXPECT_EQ(FailureOf([&] {
              transaction->PrepareAsync(&plan, server.BaseAddress(), &sink, source.Token());
            }).rfind("OperationCanceledException", 0),
            0u);
  // Cancellation after the journal was written leaves that journal RolledBack and removes its
  // staging tree.
  const UpdateJournal journal = OnlyJournal();
  EXPECT_EQ(journal.Phase, UpdatePhase::RolledBack);
  EXPECT_FALSE(PathExists(StagingOf(journal.TransactionId.Text())));
  EXPECT_EQ(transaction->Prepared(), nullptr);
  // Nothing is held, so the same object may prepare again.
  server.Serve("/upload/" + StoreUrl(Sha256Of("main-2")), ScriptedResponse::Ok("main-2"));
  // Serving the full content again lets the same object prepare successfully, since the cancelled
  // attempt left Prepared() null.
  EXPECT_NE(Prepare(*transaction, plan), nullptr);
}

// The update root is a base URL: "/upload/stable" without a trailing slash resolves relative
// download addresses against "/upload/".
TEST_F(UpdateTransactionTest, DownloadAddressesAreResolvedAgainstTheUpdateRoot) {
  auto transaction = Transaction();
  const UpdatePlan plan = MainPlan();
  // Without a final '/', the last segment of the base is replaced, as for any relative
  // reference.
  const std::string root = server.Url("/upload/stable");
  transaction->PrepareAsync(&plan, root, nullptr);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/upload/" + StoreUrl(Sha256Of("main-2")));
  EXPECT_EQ(requests[1].Target, "/upload/" + StoreUrl(Sha256Of("new")));
}

// ---------------------------------------------------------------------------------------
// Disk space

struct SpaceProbe {
  std::map<std::string, std::string> identities;  // path to volume text
  std::map<std::string, std::int64_t> free;       // path to free bytes
  // Paths in the order the space provider was asked. A volume shared by both roots is asked once,
  // at the staging root.
  std::vector<std::string> asked;
};

// Staging needs 9 + 13 + Margin and user data needs 5 + 3 + Margin. When both roots share a
// volume, the needs are summed and checked once, at the staging root. Free space equal to the need
// passes, and one byte less fails.
TEST_F(UpdateTransactionTest, EachVolumeIsCheckedOnceAgainstItsSummedNeedAtTheExactBound) {
  const std::int64_t stagingNeed = MainDownloadBytes + MainStagedBytes + Margin;
  const std::int64_t userNeed = UserDataTotal + UserDataLargest + Margin;
  const std::string staging = layout.StagingRoot();
  const std::string user = layout.UserDataRoot();
  struct Case {
    const char* name;
    std::string stagingVolume;
    std::string userVolume;
    std::int64_t stagingFree;
    std::int64_t userFree;
    std::vector<std::string> asked;
    std::string expected;
  };
  // With one volume the user-data free figure is never read, so it is 0. Volume texts are compared
  // without regard to case ("VOL" equals "vol"). A staging shortfall stops before the user volume
  // is asked. A blank identity fails before any space query.
  const Case cases[] = {
      {"one volume, exactly enough", "vol", "vol", stagingNeed + userNeed, 0, {staging}, ""},
      {"one volume, a byte short",
       "vol",
       "vol",
       stagingNeed + userNeed - 1,
       0,
       {staging},
       "IOException: Insufficient space on update volume 'vol'. Required " +
           std::to_string(stagingNeed + userNeed) + " bytes; available " +
           std::to_string(stagingNeed + userNeed - 1) + " bytes."},
      {"one volume spelt in two cases", "VOL", "vol", stagingNeed + userNeed, 0, {staging}, ""},
      {"two volumes, exactly enough", "stage", "user", stagingNeed, userNeed, {staging, user}, ""},
      {"two volumes, staging short",
       "stage",
       "user",
       stagingNeed - 1,
       userNeed,
       {staging},
       "IOException: Insufficient space on update volume 'stage'. Required " +
           std::to_string(stagingNeed) + " bytes; available " + std::to_string(stagingNeed - 1) +
           " bytes."},
      {"two volumes, user data short",
       "stage",
       "user",
       stagingNeed,
       userNeed - 1,
       {staging, user},
       "IOException: Insufficient space on update volume 'user'. Required " +
           std::to_string(userNeed) + " bytes; available " + std::to_string(userNeed - 1) +
           " bytes."},
      {"no volume text",
       "stage",
       " ",
       stagingNeed,
       userNeed,
       {},
       "IOException: The update volume identity could not be resolved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpaceProbe probe;
    probe.identities = {{staging, c.stagingVolume}, {user, c.userVolume}};
    probe.free = {{staging, c.stagingFree}, {user, c.userFree}};
    // at() throws for any path other than the two roots, so a query for another path would show up
    // as a failure.
    auto transaction = Transaction(
        [&](const std::string& path) {
          probe.asked.push_back(path);
          return probe.free.at(path);
        },
        {}, [&](const std::string& path) { return probe.identities.at(path); });
    // Journals from earlier cases stay on disk, so this case's journal is found as the one id not
    // present before.
    const std::vector<std::string> before = JournalIds(install);
    EXPECT_EQ(FailureOf([&] { Prepare(*transaction, MainPlan()); }), c.expected);
    EXPECT_EQ(probe.asked, c.asked);
    std::vector<std::string> made = JournalIds(install);
    std::erase_if(made, [&](const std::string& id) {
      return std::find(before.begin(), before.end(), id) != before.end();
    });
    ASSERT_EQ(made.size(), 1u);
    // A failed check happens after the journal is written and before any download, so it leaves a
    // RolledBack journal and no staging.
    if (!c.expected.empty()) {
      // The check comes after the journal and before the first download.
      EXPECT_EQ(Journal(made[0]).Phase, UpdatePhase::RolledBack);
      EXPECT_FALSE(PathExists(StagingOf(made[0])));
    }
  }
  const auto requests = server.Requests();
  // Three cases pass the check, and each fetches MainPlan's two downloads.
  EXPECT_EQ(requests.size(), 3u * 2u);
}

// 600,000,000 fetched plus 400,000,000 staged is 1,000,000,000. A tenth of that is 100,000,000,
// giving a need of 1,100,000,000 on the staging volume.
TEST_F(UpdateTransactionTest, ALargeNeedGetsATenthAsItsMargin) {
  // 600,000,000 bytes to fetch and 400,000,000 to stage: 1,000,000,000 and a margin of
  // 100,000,000. The content is never served, so getting past the check ends at the fetch.
  UpdatePlan plan = Plan({Component("app/main", "2.0.0", {{"big.bin", "big"}})},
                         {Download("app/main/2.0.0/big.bin", "big")});
  // The three sizes are set together so the total still equals the sum of the download sizes;
  // otherwise validation would fail first.
  plan.Components[0].Files[0].Size = 400'000'000;
  plan.Downloads[0].Size = 600'000'000;
  plan.DownloadBytes = 600'000'000;
  const std::int64_t need = 1'100'000'000;
  struct Case {
    std::int64_t free;
    std::string expected;
  };
  const Case cases[] = {
      {need, "HttpRequestException: "},
      {need - 1,
       "IOException: Insufficient space on update volume 'stage'. Required 1100000000 "
       "bytes; available 1099999999 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    auto transaction = Transaction(
        [&](const std::string& path) { return path == layout.StagingRoot() ? c.free : Margin * 2; },
        {},
        [&](const std::string& path) {
          // Distinct identities make these two volumes, so staging is checked on its own need.
          return std::optional<std::string>(path == layout.StagingRoot() ? "stage" : "user");
        });
    // Only the prefix is compared, because the HTTP error text after the type varies.
    EXPECT_EQ(FailureOf([&] { Prepare(*transaction, plan); }).substr(0, c.expected.size()),
              c.expected);
  }
}

// RefuseNetworkShare is called with the NFS value before the default GetAvailableSpace runs. The
// resulting ArgumentException naming 'path' passes through Prepare unchanged.
TEST_F(UpdateTransactionTest, ANetworkShareRootFailsTheSpaceCheckWithTheQuerysArgumentError) {
  // What the default provider does for a root whose file system is a network share.
  constexpr std::uint64_t NfsSuperMagic = 0x6969;
  auto transaction = Transaction([](const std::string& path) {
    Vorn::Platform::Volume::RefuseNetworkShare(NfsSuperMagic);
    return UpdateTransaction::GetAvailableSpace(path);
  });
  EXPECT_EQ(FailureOf([&] { Prepare(*transaction, MainPlan()); }),
            "ArgumentException: The free space of a network share cannot be queried. (Parameter "
            "'path')");
  // The space check follows the journal, so the journal is RolledBack and nothing was requested.
  EXPECT_EQ(OnlyJournal().Phase, UpdatePhase::RolledBack);
  EXPECT_TRUE(server.Requests().empty());
}

// The staging root does not exist yet, yet its identity equals that of the temporary root, and its
// free space is positive. A transaction with only default providers prepares.
TEST_F(UpdateTransactionTest, TheDefaultProvidersNameTheLocalVolumeOfTheRoots) {
  // Staging does not exist yet: its volume is the one of the nearest existing directory.
  const auto identity = UpdateTransaction::GetVolumeIdentity(layout.StagingRoot());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity, UpdateTransaction::GetVolumeIdentity(temp.Path()));
  EXPECT_GT(UpdateTransaction::GetAvailableSpace(layout.StagingRoot()), 0);
  auto transaction = Transaction();
  EXPECT_NE(Prepare(*transaction, MainPlan()), nullptr);
}

TEST_F(UpdateTransactionTest, ActivateChecksTheUserDataVolumeAgainBeforeTheBackup) {
  // Prepare sees 2^40 free bytes. The figure is lowered afterwards to test Activate's own check.
  std::int64_t free = 1LL << 40;
  auto transaction = Transaction([&](const std::string&) { return free; });
  const auto prepared = Prepare(*transaction, MainPlan());
  // One byte below the user-data need. Activate fails before any backup directory exists and
  // leaves the journal at Assembled.
  free = UserDataTotal + UserDataLargest + Margin - 1;
  EXPECT_EQ(
      FailureOf([&] { transaction->Activate(prepared); }).rfind("IOException: Insufficient", 0),
      0u);
  EXPECT_EQ(Journal(prepared->TransactionId().Text()).Phase, UpdatePhase::Assembled);
  EXPECT_FALSE(PathExists(BackupOf(prepared->TransactionId().Text())));
  // Free space now equals the user-data need exactly, which is below the staging need. Activate
  // still succeeds, so its check counts only the user-data figure.
  free += 1;
  transaction->Activate(prepared);
  EXPECT_TRUE(CurrentIs(Next()));
}

// Keeps the latest figure for each path and reports their sum against the constructor's total.
// a=100 gives 100, then b=30 gives 130, then a falls to 40, giving 70, not 170. The version field
// passes through.
TEST(UpdateTransactionCumulativeProgress, ALaterReportForAPathReplacesItsEarlierFigure) {
  RecordingSink<UpdateProgress> sink;
  UpdateTransaction::CumulativeDownloadProgress progress(&sink, 500);
  progress.Report({"downloading", "a", 100, 100, std::nullopt});
  progress.Report({"downloading", "b", 30, 200, "1.0.0"});
  progress.Report({"downloading", "a", 40, 100, std::nullopt});
  ASSERT_EQ(sink.reports.size(), 3u);
  EXPECT_EQ(sink.reports[0], (UpdateProgress{"downloading", "a", 100, 500, std::nullopt}));
  EXPECT_EQ(sink.reports[1], (UpdateProgress{"downloading", "b", 130, 500, "1.0.0"}));
  EXPECT_EQ(sink.reports[2], (UpdateProgress{"downloading", "a", 70, 500, std::nullopt}));

  // With no sink, Report must simply do nothing.
  UpdateTransaction::CumulativeDownloadProgress silent(nullptr, 1);
  silent.Report({"downloading", "a", 1, 1, std::nullopt});
}

// ---------------------------------------------------------------------------------------
// Activate and commit

TEST_F(UpdateTransactionTest, ActivateAndCommitSwitchThePointerAndCleanUpInJournalOrder) {
  std::vector<std::string> seen;
  std::string id;
  // At each fault point, records the persisted journal phase, which pointer is current, and
  // whether the backup and moved target exist.
  auto transaction = Transaction({}, [&](UpdateFaultPoint point) {
    const UpdateJournal journal = Journal(id);
    std::string state = std::string(WrittenName(journal.Phase)) +
                        (CurrentIs(Next()) ? " next" : " previous") +
                        (PathExists(BackupOf(id)) ? " backup" : "") +
                        (PathExists(install + "/app/main/2.0.0") ? " moved" : "");
    seen.push_back(std::to_string(static_cast<int>(point)) + ": " + state);
  });
  const auto prepared = Prepare(*transaction, MainPlan());
  id = prepared->TransactionId().Text();
  transaction->Activate(prepared);
  EXPECT_EQ(Journal(id).Phase, UpdatePhase::Activated);
  // A change made to user data after activation must survive Commit. Committing keeps the
  // candidate's data rather than restoring the backup.
  WriteFile(userData + "/vorn.env", "A=2");
  transaction->Commit();

  // The backup exists while the journal still says assembled, so it is taken before being
  // recorded. The target is moved before the pointer switches, and the journal reaches healthy
  // before cleanup.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "4: assembled previous backup",
                      "0: data-backed-up previous backup moved",
                      "1: data-backed-up next backup moved",
                      "5: healthy next backup moved",
                  }));
  EXPECT_EQ(Journal(id).Phase, UpdatePhase::CleanupComplete);
  EXPECT_TRUE(CurrentIs(Next()));
  // Commit writes the old map to previous.json. Both version directories stay, while staging and
  // backup are deleted.
  EXPECT_TRUE(ComponentPointerStore::MapsEqual(ReadPointer("previous.json"), Current()));
  EXPECT_EQ(TakeSnapshot(install + "/app/main/1.0.0").size(), 3u);
  EXPECT_EQ(TakeSnapshot(install + "/app/main/2.0.0").size(), 4u);
  EXPECT_FALSE(PathExists(StagingOf(id)));
  EXPECT_FALSE(PathExists(BackupOf(id)));
  EXPECT_EQ(ReadFile(userData + "/vorn.env"), "A=2");
  // Commit releases the prepared update.
  EXPECT_EQ(transaction->Prepared(), nullptr);
}

// A prepared update from another transaction, or null, is refused whether or not this one has
// prepared.
TEST_F(UpdateTransactionTest, ActivateRefusesAForeignOrMissingPreparedUpdateAndChangesNothing) {
  auto mine = Transaction();
  auto other = Transaction();
  const auto foreign = Prepare(*other, MainPlan());
  const Snapshot install0 = TakeSnapshot(install);
  const Snapshot user0 = TakeSnapshot(userData);

  const std::string notMine =
      "InvalidOperationException: The prepared update does not belong to this transaction.";
  EXPECT_EQ(FailureOf([&] { mine->Activate(foreign); }), notMine);
  EXPECT_EQ(FailureOf([&] { mine->Activate(nullptr); }),
            "ArgumentNullException: Value cannot be null. (Parameter 'value')");
  Prepare(*mine, MainPlan());
  const Snapshot install1 = TakeSnapshot(install);
  EXPECT_EQ(FailureOf([&] { mine->Activate(foreign); }), notMine);
  EXPECT_EQ(TakeSnapshot(install), install1);
  EXPECT_EQ(TakeSnapshot(userData), user0);
  // Only the update area differs after mine's own prepare; the app tree matches the original
  // snapshot.
  EXPECT_EQ(Under(install1, "app"), Under(install0, "app"));
}

TEST_F(UpdateTransactionTest, ASecondActivateIsRefusedAndMovesNothing) {
  auto transaction = Transaction();
  const auto prepared = Prepare(*transaction, MainPlan());
  transaction->Activate(prepared);
  const Snapshot install0 = TakeSnapshot(install);
  const Snapshot user0 = TakeSnapshot(userData);
  // After one activation, the journal phase no longer allows another, and the install and user
  // data stay byte for byte the same.
  EXPECT_EQ(FailureOf([&] { transaction->Activate(prepared); }),
            "InvalidOperationException: The update is not ready for activation.");
  EXPECT_EQ(TakeSnapshot(install), install0);
  EXPECT_EQ(TakeSnapshot(userData), user0);
}

// The electron target appears only after Prepare, so Activate finds it while moving. app/main
// comes first in plan order and is already moved when the failure stops activation at
// DataBackedUp.
TEST_F(UpdateTransactionTest, ATargetThatAppearedAfterPrepareFailsActivateAndIsRolledBackToo) {
  auto transaction = Transaction();
  const auto prepared = Prepare(*transaction, MainAndElectronPlan());
  WriteFiles(install + "/runtime/electron/2.0.0", {{"stranger.txt", "x"}});

  EXPECT_EQ(
      FailureOf([&] { transaction->Activate(prepared); }),
      "IOException: The target component version already exists: 'PlannedComponent { Name = "
      "runtime/electron, Version = 2.0.0, Files = ReleaseFile[], RemovedPaths = string[] }'.");
  const std::string& id = prepared->TransactionId().Text();
  EXPECT_EQ(Journal(id).Phase, UpdatePhase::DataBackedUp);
  EXPECT_TRUE(PathExists(BackupOf(id) + "/restore-manifest.json"));
  // Earlier in plan order, so already in place.
  EXPECT_TRUE(PathExists(install + "/app/main/2.0.0/new.js"));
  // The pointer was not switched, so the failure came before pointer activation.
  EXPECT_TRUE(CurrentIs(Current()));

  // Rollback removes both moved and unexpected targets, restores user data, and drops the backup
  // and staging trees.
  transaction->Rollback();
  EXPECT_EQ(Journal(id).Phase, UpdatePhase::RolledBack);
  EXPECT_FALSE(PathExists(install + "/app/main/2.0.0"));
  EXPECT_FALSE(PathExists(install + "/runtime/electron/2.0.0"));
  EXPECT_TRUE(PathExists(install + "/runtime/electron/1.0.0/electron.exe"));
  EXPECT_FALSE(PathExists(BackupOf(id)));
  EXPECT_FALSE(PathExists(StagingOf(id)));
}

TEST_F(UpdateTransactionTest, CommitIsRefusedAfterThePointerWasPutBackAndWritesNothing) {
  auto transaction = Transaction();
  const auto prepared = Prepare(*transaction, MainPlan());
  transaction->Activate(prepared);
  // The pointer is put back by hand, so the state no longer matches Activated, and Commit must
  // refuse.
  WritePointer(install + "/current.json", Current());
  {
    // Any write the failed Commit made in this scope would be recorded; none is allowed.
    MutationRecorder mutations;
    EXPECT_EQ(FailureOf([&] { transaction->Commit(); }),
              "InvalidOperationException: Only an activated update can be committed healthy.");
    EXPECT_TRUE(mutations.Paths().empty());
  }
  EXPECT_EQ(Journal(prepared->TransactionId().Text()).Phase, UpdatePhase::Activated);
  EXPECT_EQ(transaction->Prepared(), prepared);
}

// Commit and Rollback need a prepared update, and Commit also needs an activated one. Rollback
// from Assembled releases the prepared update, so Activate then treats it as not its own.
TEST_F(UpdateTransactionTest, CommitAndRollbackNeedAPreparedUpdate) {
  auto transaction = Transaction();
  EXPECT_EQ(FailureOf([&] { transaction->Commit(); }),
            "InvalidOperationException: No update has been prepared.");
  EXPECT_EQ(FailureOf([&] { transaction->Rollback(); }),
            "InvalidOperationException: No update has been prepared.");
  const auto prepared = Prepare(*transaction, MainPlan());
  EXPECT_EQ(FailureOf([&] { transaction->Commit(); }),
            "InvalidOperationException: Only an activated update can be committed healthy.");
  transaction->Rollback();
  EXPECT_EQ(Journal(prepared->TransactionId().Text()).Phase, UpdatePhase::RolledBack);
  EXPECT_EQ(FailureOf([&] { transaction->Activate(prepared); }),
            "InvalidOperationException: The prepared update does not belong to this transaction.");
}

// Each case throws at one fault point during Activate, edits user data as a candidate would, then
// rolls back.
TEST_F(UpdateTransactionTest, AFailedActivationIsRolledBackFromWhereverItStopped) {
  struct Case {
    UpdateFaultPoint point;
    UpdatePhase phaseAfterFailure;
    bool pointerSwitched;
    // A backup taken but not yet recorded is deleted, never restored.
    bool userDataRestored;
  };
  // A fault right after the backup leaves the journal at Assembled with the backup unrecorded, so
  // Rollback deletes it and keeps the candidate edits. Later faults restore the backup, which also
  // removes the added file.
  const Case cases[] = {
      {UpdateFaultPoint::AfterUserDataBackup, UpdatePhase::Assembled, false, false},
      {UpdateFaultPoint::BeforePointerActivation, UpdatePhase::DataBackedUp, false, true},
      {UpdateFaultPoint::AfterPointerActivation, UpdatePhase::DataBackedUp, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    // Restores the original user data, since an unrestored case leaves candidate edits behind.
    WriteFiles(userData, UserData);
    auto transaction = Transaction({}, [&](UpdateFaultPoint point) {
      if (point == c.point) throw InjectedFault("Injected.");
    });
    const auto prepared = Prepare(*transaction, MainPlan());
    const std::string& id = prepared->TransactionId().Text();
    EXPECT_EQ(FailureOf([&] { transaction->Activate(prepared); }), "IOException: Injected.");
    EXPECT_EQ(Journal(id).Phase, c.phaseAfterFailure);
    EXPECT_EQ(CurrentIs(Next()), c.pointerSwitched);
    // The restore manifest exists in every case, including the unrecorded backup.
    EXPECT_TRUE(PathExists(BackupOf(id) + "/restore-manifest.json"));
    WriteFile(userData + "/vorn.env", "A=candidate");
    WriteFile(userData + "/visual-watch.json", "{}");

    transaction->Rollback();
    EXPECT_EQ(Journal(id).Phase, UpdatePhase::RolledBack);
    EXPECT_TRUE(CurrentIs(Current()));
    EXPECT_FALSE(PathExists(install + "/app/main/2.0.0"));
    EXPECT_FALSE(PathExists(StagingOf(id)));
    EXPECT_FALSE(PathExists(BackupOf(id)));
    EXPECT_EQ(ReadFile(userData + "/vorn.env"), c.userDataRestored ? "A=1" : "A=candidate");
    EXPECT_EQ(PathExists(userData + "/visual-watch.json"), !c.userDataRestored);
    EXPECT_EQ(transaction->Prepared(), nullptr);
    // Clears the added file so the next case starts from the original data.
    std::filesystem::remove(userData + "/visual-watch.json");
  }
}

// Commit fails just after the journal reaches Healthy. Rollback on the same object can still undo
// everything, but a new transaction finishes the commit instead.
TEST_F(UpdateTransactionTest, ACommitStoppedAfterItsHealthyJournalRollsBackHereButIsFinishedLater) {
  for (const bool rollBackHere : {true, false}) {
    SCOPED_TRACE(rollBackHere ? "Rollback on the same object" : "recovery by a new object");
    // Puts current.json back, because the previous pass leaves the pointer on the next version.
    WritePointer(install + "/current.json", Current());
    WriteFiles(userData, UserData);
    auto transaction = Transaction({}, [](UpdateFaultPoint point) {
      if (point == UpdateFaultPoint::AfterHealthyJournal) throw InjectedFault("Injected.");
    });
    const auto prepared = Prepare(*transaction, MainPlan());
    const std::string& id = prepared->TransactionId().Text();
    transaction->Activate(prepared);
    WriteFile(userData + "/vorn.env", "A=candidate");
    EXPECT_EQ(FailureOf([&] { transaction->Commit(); }), "IOException: Injected.");
    EXPECT_EQ(Journal(id).Phase, UpdatePhase::Healthy);
    EXPECT_TRUE(PathExists(BackupOf(id)));
    EXPECT_TRUE(PathExists(StagingOf(id)));
    EXPECT_EQ(transaction->Prepared(), prepared);

    if (rollBackHere) {
      transaction->Rollback();
      EXPECT_EQ(Journal(id).Phase, UpdatePhase::RolledBack);
      EXPECT_TRUE(CurrentIs(Current()));
      EXPECT_EQ(ReadFile(userData + "/vorn.env"), "A=1");
      EXPECT_FALSE(PathExists(install + "/app/main/2.0.0"));
    } else {
      // Building a new transaction is enough to carry the Healthy journal through to
      // CleanupComplete, keeping the new pointer and the candidate's data.
      Transaction();
      EXPECT_EQ(Journal(id).Phase, UpdatePhase::CleanupComplete);
      EXPECT_TRUE(CurrentIs(Next()));
      EXPECT_EQ(ReadFile(userData + "/vorn.env"), "A=candidate");
      EXPECT_TRUE(PathExists(install + "/app/main/2.0.0/new.js"));
      // Removes the installed new version so the install matches its original layout again.
      std::filesystem::remove_all(install + "/app/main/2.0.0");
    }
    // Both paths end with the backup and staging trees deleted.
    EXPECT_FALSE(PathExists(BackupOf(id)));
    EXPECT_FALSE(PathExists(StagingOf(id)));
  }
}

}  // namespace
