#include <algorithm>

#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

// Bringing interrupted transactions to an end, and rolling one back.

namespace Vorn::Update::Core {

namespace {

// A component directory that a rollback left without any version (activation made it for
// the version just deleted) goes too. Best effort: it holds nothing, and a failure to
// remove it must not keep the rollback from its end.
void RemoveEmptyComponentDirectory(const UpdateLayout& layout, const std::string& directory) {
  try {
    UpdateLayout::EnsureChild(layout.InstallRoot(), directory);
    const auto attributes = FileSystem::FindAttributes(directory);
    if (!attributes || !attributes->IsDirectory()) return;
    if (!FileSystem::ListDirectory(directory).empty()) return;
    FileSystem::DeleteEmptyDirectory(directory);
  } catch (const Platform::Exception&) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Recovery

void UpdateTransaction::RecoverInterruptedTransactions() {
  layout_.ValidateControlRoots();
  const std::string& journals = layout_.TransactionsRoot();
  const FileSystem::AttributeQuery query = FileSystem::QueryAttributes(journals);
  std::vector<std::string> names;
  if (query.Status == FileSystem::AttributeStatus::Found) {
    for (const FileSystem::DirectoryEntry& entry : FileSystem::ListDirectory(journals)) {
      if (entry.Kind == FileSystem::FileKind::Directory) continue;
      if (Text::EndsWithIgnoreCase(entry.Name, ".json")) names.push_back(entry.Name);
    }
  }
  // Full paths share the directory, so ordering the names orders the paths.
  std::sort(names.begin(), names.end());

  std::vector<TransactionId> ids;
  for (const std::string& name : names) {
    // A journal's file name is read from disk: the engine's boundary for an id.
    const TransactionId id =
        UpdateLayout::ValidateTransactionId(std::string_view(name).substr(0, name.size() - 5));
    const UpdateJournal journal = UpdateJournal::ReadJournal(layout_, id);
    switch (journal.Phase) {
      case UpdatePhase::CleanupComplete:
      case UpdatePhase::RolledBack:
        break;
      case UpdatePhase::Healthy: {
        // Only a rollback after a failed commit puts the pointer of a healthy journal back
        // on the previous map, and it does so before it ends the journal: interrupted there,
        // the rollback is what must be finished. The clean-up refuses such a pointer, and
        // since journals are never deleted it would refuse it at every later construction.
        const std::optional<ComponentMap> current = ReadCurrentIfPresent();
        if (current && !ComponentPointerStore::MapsEqual(*current, journal.Next) &&
            ComponentPointerStore::MapsEqual(*current, journal.Previous)) {
          RollbackJournal(journal, true);
        } else {
          CleanupHealthyTransaction(journal);
        }
        break;
      }
      case UpdatePhase::Created:
      case UpdatePhase::Downloaded:
      case UpdatePhase::Assembled:
        RollbackJournal(journal, false);
        break;
      case UpdatePhase::DataBackedUp:
      case UpdatePhase::Activated:
        RollbackJournal(journal, true);
        break;
    }
    ids.push_back(id);
  }
  RemoveLeftovers(ids);
}

void UpdateTransaction::RemoveLeftovers(const std::vector<TransactionId>& journaledIds) const {
  // Housekeeping never fails recovery: a leftover costs a little space, while a failure here
  // (a read-only or closed directory, a link planted in an orphan tree, which the guarded
  // deletion refuses) would stop every later update and launch. The next recovery tries
  // again.
  const auto bestEffort = [](const auto& step) {
    try {
      step();
    } catch (const Platform::Exception&) {
    }
  };
  // Only regular files directly in `directory` whose names follow the owner's own rule for
  // its temporary files there; anything else, a link of such a name included, is not ours.
  const auto removeTemporaryFiles = [&](const std::string& directory,
                                        bool (*isTemporary)(std::string_view)) {
    bestEffort([&] {
      for (const FileSystem::DirectoryEntry& entry : FileSystem::ListDirectory(directory)) {
        if (entry.Kind != FileSystem::FileKind::File || !isTemporary(entry.Name)) continue;
        bestEffort([&] { FileSystem::DeleteFile(FileSystem::CombinePath(directory, entry.Name)); });
      }
    });
  };
  removeTemporaryFiles(layout_.InstallRoot(), &ComponentPointerStore::IsTemporaryFileName);
  removeTemporaryFiles(layout_.TransactionsRoot(), &UpdateJournal::IsTemporaryFileName);
  removeTemporaryFiles(layout_.UserDataRoot(), &UserDataBackup::IsRestoreTemporaryFileName);

  // Recovery runs under the update lease and before this object can prepare, so a staging
  // tree without a journal belongs to no live transaction: its prepare failed or was killed
  // before the first journal was written.
  bestEffort([&] {
    for (const FileSystem::DirectoryEntry& entry :
         FileSystem::ListDirectory(layout_.StagingRoot())) {
      if (entry.Kind != FileSystem::FileKind::Directory) continue;
      const std::optional<TransactionId> id = TransactionId::TryParse(entry.Name);
      if (!id) continue;
      if (std::find(journaledIds.begin(), journaledIds.end(), *id) != journaledIds.end()) {
        continue;
      }
      bestEffort([&] { layout_.DeleteTransaction(*id); });
    }
  });
}

// ---------------------------------------------------------------------------------------
// Roll back

void UpdateTransaction::Rollback() {
  if (!prepared_) throw InvalidOperationException("No update has been prepared.");
  const UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared_->TransactionId());
  RollbackJournal(journal, journal.Phase >= UpdatePhase::DataBackedUp);
  prepared_.reset();
}

void UpdateTransaction::RollbackJournal(const UpdateJournal& journal, bool userData) {
  const TransactionId& id = journal.TransactionId;
  const bool changed = !ComponentPointerStore::MapsEqual(journal.Previous, journal.Next);
  const auto atMap = [](const std::optional<ComponentMap>& current, const ComponentMap& map) {
    return current && ComponentPointerStore::MapsEqual(*current, map);
  };
  std::optional<ComponentMap> current = ReadCurrentIfPresent();
  bool atNext = atMap(current, journal.Next);
  bool atPrevious = atMap(current, journal.Previous);

  if (journal.Phase == UpdatePhase::Assembled) {
    if (!atPrevious) {
      throw InvalidDataException(
          "An assembled transaction cannot clean an orphan backup after its pointer changed.");
    }
    // An activation that stopped between its backup and the journal that records it leaves
    // a backup that nothing was changed against: it is deleted, never restored.
    backupStore_.Delete(layout_.UserDataRoot(), id);
  }
  if (!userData && changed && atNext) {
    throw InvalidDataException("The current pointer changed before rollback data was protected.");
  }

  std::optional<UserDataBackup> restored;
  if (userData) {
    const std::string backupDirectory = UpdateLayout::ResolveChild(
        UpdateLayout::ResolveChild(layout_.UserDataRoot(),
                                   UserDataBackupStore::BackupsDirectoryName),
        id.Text());
    // A backup that cannot be looked at is not a missing one: the denied access propagates
    // with its path, and the rollback can run again once access is back.
    const bool backupPresent = FileSystem::FindAttributes(backupDirectory).has_value();
    // A healthy journal whose pointer is still on the next map is finished as committed by a
    // later recovery, which deletes the backup. Were this rollback stopped while restoring,
    // that would keep a half-restored user data for good. So after a failed commit the
    // pointer goes back first: stopped before it, the candidate's data stays whole and the
    // commit is finished; stopped after it, recovery sees a rollback to finish and restores
    // again from the backup.
    if (journal.Phase == UpdatePhase::Healthy && backupPresent && atNext && changed) {
      pointerStore_.Rollback();
    }
    if (backupPresent) {
      UserDataBackup backup = backupStore_.Open(layout_.UserDataRoot(), id);
      RaiseFaultPoint(UpdateFaultPoint::BeforeUserDataRestore);
      backup.Restore();
      RaiseFaultPoint(UpdateFaultPoint::AfterUserDataRestore);
      restored = std::move(backup);
    } else if (atNext && changed) {
      throw InvalidDataException("The user-data backup required for rollback is missing.");
    }
  }

  current = ReadCurrentIfPresent();
  atNext = atMap(current, journal.Next);
  atPrevious = atMap(current, journal.Previous);
  if (atNext && changed) {
    pointerStore_.Rollback();
  } else if (!atPrevious) {
    throw InvalidDataException(
        "The current component pointer does not match the interrupted transaction.");
  }

  if (restored) {
    restored->Commit();
  } else if (userData) {
    // The backup may be gone because an earlier run of this rollback was stopped while
    // deleting it; the store's deletion also removes what such a run left behind.
    backupStore_.Delete(layout_.UserDataRoot(), id);
  }

  // Roots that either pointer document names or that were used in place belong to someone
  // else; every other new root of this transaction goes, whoever made its directory.
  const ComponentMap kept = pointerStore_.Read(pointerStore_.CurrentPath());
  IgnoreCaseSet keptRoots;
  for (const auto& [name, root] : kept.Components) keptRoots.insert(root);
  if (FileSystem::FindAttributes(pointerStore_.PreviousPath())) {
    for (const auto& [name, root] : pointerStore_.Read(pointerStore_.PreviousPath()).Components) {
      keptRoots.insert(root);
    }
  }
  for (const auto& root : journal.ReusedComponentRoots) {
    if (root) keptRoots.insert(*root);
  }
  for (const auto& [name, root] : journal.Next.Components) {
    const std::string* before = journal.Previous.Components.Find(name);
    if ((before != nullptr && *before == root) || keptRoots.contains(root)) continue;
    const std::string directory = SafeUpdatePath::ResolveComponentDirectory(
        layout_.InstallRoot(), root, SafeUpdatePath::ProbeLeaf::Rollback, layout_.Attributes());
    const std::string componentDirectory = FileSystem::GetDirectoryName(directory);
    UpdateLayout::DeleteOwnedTree(componentDirectory, directory, layout_.Attributes());
    RemoveEmptyComponentDirectory(layout_, componentDirectory);
  }

  layout_.DeleteTransaction(id);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::RolledBack));
}

}  // namespace Vorn::Update::Core
