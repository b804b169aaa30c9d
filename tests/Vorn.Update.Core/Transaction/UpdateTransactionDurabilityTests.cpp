// Durability of the update transaction against a power cut. A SIGKILL keeps the page cache, so
// the kill sweeps cannot see a missing flush; this suite records every call that changes the
// disk and every fsync over a whole prepare, activate and commit, and over a second update
// that is activated and rolled back, and checks at each journal and pointer write that
// everything the transaction changed before it is on the disk: every file written has had its
// data fsynced after its last write, and every entry created, renamed or deleted has had its
// directory fsynced after the change.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Support/FileSystemObservers.h"
#include "Support/TempDirectory.h"
#include "UpdateTransactionFixture.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing::Transactions;
using Vorn::Testing::WriteFile;
namespace FileSystem = Vorn::Platform::FileSystem;
using FileSystem::Mutation;

namespace {

// One call as the observer saw it, just before it was made.
struct Call {
  Mutation Kind;
  std::string Path;
  // The destination of a rename.
  std::string Target;
  // Whether anything was at Path then: a deletion of nothing, a creation that is bound to
  // fail and a mkdir of an existing directory change no entry.
  bool Existed = false;
};

class CallRecorder {
 public:
  std::vector<Call> calls;

 private:
  Vorn::Testing::MutationObserverScope mutations_{[this](Mutation kind, std::string_view path) {
    const bool existed =
        FileSystem::QueryAttributes(path).Status == FileSystem::AttributeStatus::Found;
    calls.push_back(Call{kind, std::string(path), {}, existed});
  }};
  Vorn::Testing::RenameObserverScope renames_{
      [this](std::string_view, std::string_view to) { calls.back().Target = std::string(to); }};
};

bool IsAtOrBelow(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

// Replays the calls and lists, at each checkpoint, what would not survive a power cut there.
class DurabilityChecker {
 public:
  // `checkpoint` names the call at which everything before must be durable, or gives
  // nothing.
  explicit DurabilityChecker(std::function<std::optional<std::string>(const Call&)> checkpoint)
      : checkpoint_(std::move(checkpoint)) {}

  // Files fsynced again with nothing written to them since their last fsync: flushes that
  // buy nothing. Known only after Gaps.
  const std::vector<std::string>& RepeatedFileSyncs() const { return repeatedSyncs_; }

  std::vector<std::string> Gaps(const std::vector<Call>& calls) {
    std::vector<std::string> gaps;
    int checkpoints = 0;
    for (const Call& call : calls) {
      if (const auto name = checkpoint_(call)) {
        ++checkpoints;
        // Each gap once, at the first checkpoint it misses.
        for (const auto& [file, what] : unsyncedFiles_) {
          gaps.push_back("before " + *name + ": " + file + " " + what + ", not fsynced since");
        }
        for (const auto& [directory, what] : unsyncedDirectories_) {
          gaps.push_back("before " + *name + ": directory " + directory + " changed (" + what +
                         "), not fsynced since");
        }
        unsyncedFiles_.clear();
        unsyncedDirectories_.clear();
      }
      Apply(call);
    }
    checkpoints_ = checkpoints;
    return gaps;
  }
  int Checkpoints() const { return checkpoints_; }

 private:
  void EntryChanged(const std::string& path, const std::string& what) {
    unsyncedDirectories_.emplace(FileSystem::GetDirectoryName(path), what + " " + path);
  }

  // Marks recorded for `from` or below it now hold for the same place under `to`.
  template <typename Map>
  static void Move(Map& marks, const std::string& from, const std::string& to) {
    Map moved;
    for (auto it = marks.begin(); it != marks.end();) {
      if (IsAtOrBelow(it->first, from)) {
        moved.emplace(to + it->first.substr(from.size()), it->second);
        it = marks.erase(it);
      } else if (IsAtOrBelow(it->first, to)) {
        it = marks.erase(it);  // replaced by the rename
      } else {
        ++it;
      }
    }
    marks.merge(moved);
  }

  template <typename Map>
  static void Forget(Map& marks, const std::string& root) {
    std::erase_if(marks, [&](const auto& mark) { return IsAtOrBelow(mark.first, root); });
  }

  void Apply(const Call& call) {
    switch (call.Kind) {
      case Mutation::Create:
        if (call.Existed) return;
        unsyncedFiles_.emplace(call.Path, "created");
        EntryChanged(call.Path, "created");
        return;
      case Mutation::Write:
        unsyncedFiles_.insert_or_assign(call.Path, "written");
        return;
      case Mutation::ChangeMode:
        unsyncedFiles_.insert_or_assign(call.Path, "changed in mode");
        return;
      case Mutation::Sync:
        if (unsyncedFiles_.erase(call.Path) == 0) repeatedSyncs_.push_back(call.Path);
        return;
      case Mutation::SyncDirectory:
        unsyncedDirectories_.erase(call.Path);
        return;
      case Mutation::Rename:
        if (!call.Existed) return;
        Move(unsyncedFiles_, call.Path, call.Target);
        Move(unsyncedDirectories_, call.Path, call.Target);
        EntryChanged(call.Path, "renamed away");
        EntryChanged(call.Target, "renamed here");
        return;
      case Mutation::Unlink:
        if (!call.Existed) return;
        unsyncedFiles_.erase(call.Path);
        EntryChanged(call.Path, "deleted");
        return;
      case Mutation::MakeDirectory:
        if (call.Existed) return;
        EntryChanged(call.Path, "created");
        return;
      case Mutation::RemoveDirectory:
        if (!call.Existed) return;
        // Nothing inside a directory that is gone needs to reach the disk any more.
        Forget(unsyncedFiles_, call.Path);
        Forget(unsyncedDirectories_, call.Path);
        EntryChanged(call.Path, "removed");
        return;
    }
  }

  std::function<std::optional<std::string>(const Call&)> checkpoint_;
  std::map<std::string, std::string> unsyncedFiles_;
  std::map<std::string, std::string> unsyncedDirectories_;
  std::vector<std::string> repeatedSyncs_;
  int checkpoints_ = 0;
};

const Files ThirdMain = {{"index.js", "main-3"}, {"lib/util.js", "util"}, {"lib/more.js", "more"}};

class UpdateTransactionDurabilityTest : public InstalledTransactionTest {
 protected:
  UpdateTransactionDurabilityTest() {
    ServeContent(server, "main-3");
    ServeContent(server, "more");
  }

  // A journal's or a pointer's temporary file is created: the write that makes a phase or
  // an activation count begins.
  std::optional<std::string> Checkpoint(const Call& call) const {
    if (call.Kind != Mutation::Create) return std::nullopt;
    const std::string directory = FileSystem::GetDirectoryName(call.Path);
    const std::string name = FileSystem::GetFileName(call.Path);
    if (directory == install + "/update/transactions" && name.ends_with(".tmp")) {
      return "journal write " + std::to_string(++journalWrites_);
    }
    if (directory == install &&
        (name.starts_with(".current.json.") || name.starts_with(".previous.json."))) {
      return "pointer write " + name.substr(1, name.find(".json") + 4);
    }
    return std::nullopt;
  }

  // A whole update committed, then another activated and rolled back after the candidate
  // changed the user data, every call recorded.
  std::vector<Call> RecordUpdates() {
    CallRecorder recorder;
    {
      auto transaction = std::make_unique<UpdateTransaction>(layout, client);
      const UpdatePlan plan = MainAndElectronPlan();
      const auto prepared = transaction->PrepareAsync(&plan, server.BaseAddress(), nullptr);
      transaction->Activate(prepared);
      transaction->Commit();
    }
    {
      auto transaction = std::make_unique<UpdateTransaction>(layout, client);
      const UpdatePlan plan = Plan({Component("app/main", "3.0.0", ThirdMain)},
                                   {Download("app/main/3.0.0/index.js", "main-3"),
                                    Download("app/main/3.0.0/lib/more.js", "more")});
      const auto prepared = transaction->PrepareAsync(&plan, server.BaseAddress(), nullptr);
      transaction->Activate(prepared);
      WriteFile(userData + "/vorn.env", "A=3");
      std::filesystem::remove(userData + "/vorn-memory.json");
      WriteFile(userData + "/visual-watch.json", "{}");
      transaction->Rollback();
    }
    return recorder.calls;
  }

  struct Findings {
    std::vector<std::string> Gaps;
    std::vector<std::string> RepeatedFileSyncs;
    int Checkpoints = 0;
  };

  Findings Check(const std::vector<Call>& calls) {
    journalWrites_ = 0;
    DurabilityChecker checker([this](const Call& call) { return Checkpoint(call); });
    Findings findings;
    findings.Gaps = checker.Gaps(calls);
    findings.RepeatedFileSyncs = checker.RepeatedFileSyncs();
    findings.Checkpoints = checker.Checkpoints();
    return findings;
  }

  mutable int journalWrites_ = 0;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(UpdateTransactionDurabilityTest, EverythingBeforeEachJournalAndPointerWriteIsOnTheDisk) {
  const std::vector<Call> calls = RecordUpdates();
  const Findings findings = Check(calls);
  EXPECT_TRUE(findings.Gaps.empty()) << Joined(findings.Gaps);
  // Created, downloaded, assembled, data-backed-up, activated, healthy, cleanup-complete;
  // then the second update's five phases up to activated, its rolled-back journal, and the
  // two pointer writes of each activation and the one of the rollback.
  EXPECT_EQ(findings.Checkpoints, 7 + 5 + 1 + 2 + 2 + 1);
}

TEST_F(UpdateTransactionDurabilityTest, NoFlushIsSpentTwice) {
  const std::vector<Call> calls = RecordUpdates();
  const Findings findings = Check(calls);
  EXPECT_TRUE(findings.RepeatedFileSyncs.empty()) << Joined(findings.RepeatedFileSyncs);
  // One fsync of a transaction's downloads directory for all its downloads.
  std::map<std::string, int> downloadDirectorySyncs;
  for (const Call& call : calls) {
    if (call.Kind == Mutation::SyncDirectory && call.Path.ends_with("/downloads")) {
      ++downloadDirectorySyncs[call.Path];
    }
  }
  ASSERT_EQ(downloadDirectorySyncs.size(), 2u);
  for (const auto& [directory, syncs] : downloadDirectorySyncs) EXPECT_EQ(syncs, 1) << directory;
}

// The check itself must catch a missing flush: each case drops one fsync from the recorded
// calls, which must then show up as a gap naming what it left unsynced.
TEST_F(UpdateTransactionDurabilityTest, TheCheckFindsEachMissingFsync) {
  const std::vector<Call> calls = RecordUpdates();
  const std::string staging = install + "/update/staging";
  struct Case {
    const char* name;
    Mutation kind;
    std::function<bool(const std::string& path)> matches;
  };
  const Case cases[] = {
      {"a downloaded file", Mutation::Sync,
       [&](const std::string& p) {
         return p.starts_with(staging) && p.find("/downloads/") != std::string::npos;
       }},
      {"the downloads directory", Mutation::SyncDirectory,
       [&](const std::string& p) { return p.starts_with(staging) && p.ends_with("/downloads"); }},
      {"a staged file", Mutation::Sync,
       [&](const std::string& p) {
         return p.starts_with(staging) && p.ends_with("/components/app/main/2.0.0/lib/util.js");
       }},
      {"a staged directory", Mutation::SyncDirectory,
       [&](const std::string& p) {
         return p.starts_with(staging) && p.ends_with("/components/app/main/2.0.0/lib");
       }},
      {"a backup copy", Mutation::Sync,
       [&](const std::string& p) {
         return p.starts_with(userData + "/update-backups/") && p.ends_with("/vorn.env");
       }},
      {"the directory a version moved into", Mutation::SyncDirectory,
       [&](const std::string& p) { return p == install + "/runtime/electron"; }},
      {"the user-data root after a restore", Mutation::SyncDirectory,
       [&](const std::string& p) { return p == userData; }},
      {"the staging root after the staging tree was deleted", Mutation::SyncDirectory,
       [&](const std::string& p) { return p == staging; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last such fsync: an earlier one may be followed by another change that needs it
    // again, the last one never is.
    std::vector<Call> spoiled = calls;
    auto found = spoiled.end();
    for (auto it = spoiled.begin(); it != spoiled.end(); ++it) {
      if (it->Kind == c.kind && c.matches(it->Path)) found = it;
    }
    ASSERT_NE(found, spoiled.end());
    const std::string path = found->Path;
    spoiled.erase(found);
    const std::vector<std::string> gaps = Check(spoiled).Gaps;
    EXPECT_TRUE(std::any_of(
        gaps.begin(), gaps.end(),
        [&](const std::string& gap) { return gap.find(" " + path + " ") != std::string::npos; }))
        << path << "\n"
        << Joined(gaps);
  }
}

}  // namespace
