/*
 * Runs one component update as a journaled transaction over an install root. Prepare downloads and
 * assembles new component versions into a staging tree. Activate backs up user data, moves the
 * staged versions into place and switches the component pointer. Commit or rollback then ends the
 * transaction. Each step records its journal phase only after its files are on disk, so a later
 * construction can use the phase and the current pointer to decide whether to finish a clean-up or
 * undo the work. Calls go PrepareAsync, Activate, then Commit or Rollback; prepared_ holds the one
 * update this object owns between them.
 */
#include "Vorn.Update.Core/UpdateTransaction.h"

#include <algorithm>
#include <exception>
#include <set>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Platform/Volume.h"
#include "Vorn.Update.Core/ComponentAssembler.h"
#include "Vorn.Update.Core/DurabilityBatch.h"
#include "Vorn.Update.Core/DurableDirectory.h"
#include "Vorn.Update.Core/FileDownloader.h"
#include "Vorn.Update.Core/SafeUpdatePath.h"
#include "Vorn.Update.Core/Sha256Text.h"
#include "Vorn.Update.Core/UriReference.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;
using Platform::CheckedAdd;
using Platform::CheckedSubtract;
using Platform::InvalidDataException;
using Platform::InvalidOperationException;
using Platform::IOException;

namespace {

// Smallest safety margin, in bytes, added to any space estimate; GetSafetyMargin uses it whenever
// a tenth of the need is smaller.
constexpr std::int64_t MinimumSafetyMargin = 67'108'864;

using IgnoreCaseSet = std::set<std::string, Text::LessIgnoreCase>;

// Resolves the absolute directory of a component version under the install root with the
// final-leaf probe, passing the layout's attribute source so the lookup uses the same view of the
// disk as the other checks.
std::string FinalVersionDirectory(const UpdateLayout& layout, std::string_view relativeRoot) {
  return SafeUpdatePath::ResolveComponentDirectory(
      layout.InstallRoot(), relativeRoot, SafeUpdatePath::ProbeLeaf::Final, layout.Attributes());
}

// The downloads whose content some component that is not reused needs; hashes compare
// without regard to case, as file verification does.
IgnoreCaseSet GetRequiredDownloadHashes(const UpdatePlan& plan,
                                        const std::vector<std::string>& reused) {
  IgnoreCaseSet required;
  for (const PlannedComponent& component : plan.Components) {
    const std::string root = UpdateLayout::GetComponentRelativeRoot(component);
    // A reused component contributes no hashes, but a hash it shares with a component that is
    // still assembled stays required.
    if (std::find(reused.begin(), reused.end(), root) != reused.end()) continue;
    for (const ReleaseFile& file : component.Files) required.insert(file.Sha256);
  }
  return required;
}

// A component directory that a rollback left without any version (activation made it for
// the version just deleted) goes too. Best effort: it holds nothing, and a failure to
// remove it must not keep the rollback from its end.
void RemoveEmptyComponentDirectory(const UpdateLayout& layout, const std::string& directory) {
  try {
    // The directory must lie under the install root before anything in it is inspected or deleted.
    UpdateLayout::EnsureChild(layout.InstallRoot(), directory);
    const auto attributes = FileSystem::FindAttributes(directory);
    if (!attributes || !attributes->IsDirectory()) return;
    // Any entry at all, even one another process left, keeps the directory.
    if (!FileSystem::ListDirectory(directory).empty()) return;
    FileSystem::DeleteEmptyDirectory(directory);
  } catch (const Platform::Exception&) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Progress

UpdateTransaction::CumulativeDownloadProgress::CumulativeDownloadProgress(
    IProgressSink<UpdateProgress>* sink, std::int64_t total)
    : sink_(sink), total_(total) {}

// Keeps the latest byte count per path and forwards their sum, so repeated reports for one file
// replace each other rather than add up. A file reporting 100 and then 300 bytes moves the sum
// from 0 to 100 to 300, and a restarted download reporting 0 lowers it again. operator[] starts an
// unseen path at zero. The forwarded total is the sum of the required downloads given at
// construction, not the size of each file.
void UpdateTransaction::CumulativeDownloadProgress::Report(const UpdateProgress& value) {
  std::int64_t& latest = completed_[value.Path];
  sum_ = CheckedAdd(CheckedSubtract(sum_, latest), value.BytesCompleted);
  latest = value.BytesCompleted;
  if (sink_ == nullptr) return;
  UpdateProgress forwarded = value;
  forwarded.BytesCompleted = sum_;
  forwarded.BytesTotal = total_;
  sink_->Report(forwarded);
}

// ---------------------------------------------------------------------------------------
// Construction and recovery

UpdateTransaction::UpdateTransaction(const UpdateLayout& layout,
                                     std::shared_ptr<Platform::IHttpClient> httpClient,
                                     AvailableSpaceProvider getAvailableSpace,
                                     FaultPointCallback faultPoint,
                                     VolumeIdentityProvider getVolumeIdentity)
    : layout_(layout),
      httpClient_(std::move(httpClient)),
      getAvailableSpace_(std::move(getAvailableSpace)),
      getVolumeIdentity_(std::move(getVolumeIdentity)),
      faultPoint_(std::move(faultPoint)),
      pointerStore_(layout.InstallRoot()) {
  // The HTTP client is required, while a missing space or identity provider falls back to the
  // platform volume queries.
  if (!httpClient_) throw Platform::ArgumentNullException("Value cannot be null.", "httpClient");
  if (!getAvailableSpace_) getAvailableSpace_ = &UpdateTransaction::GetAvailableSpace;
  if (!getVolumeIdentity_) getVolumeIdentity_ = &UpdateTransaction::GetVolumeIdentity;
  layout_.ValidateControlRoots();
  // Construction recovers at once: every interrupted journal is finished or undone before this
  // object can prepare, which RemoveLeftovers depends on.
  RecoverInterruptedTransactions();
}

// Reads every journal in the transactions directory and brings each one to an end. Phases before
// the user-data backup roll back without touching user data, later phases restore it too, and
// healthy journals finish their clean-up. Journals that already ended are only listed. A journal
// that fails to read or recover stops the whole recovery with its exception, and the leftovers
// pass does not run.
void UpdateTransaction::RecoverInterruptedTransactions() {
  layout_.ValidateControlRoots();
  const std::string& journals = layout_.TransactionsRoot();
  const FileSystem::AttributeQuery query = FileSystem::QueryAttributes(journals);
  std::vector<std::string> names;
  // A missing transactions directory leaves the list empty, so a fresh install recovers nothing.
  if (query.Status == FileSystem::AttributeStatus::Found) {
    for (const FileSystem::DirectoryEntry& entry : FileSystem::ListDirectory(journals)) {
      if (entry.Kind == FileSystem::FileKind::Directory) continue;
      // Only files ending in .json, without regard to case, are journals; subdirectories are
      // skipped.
      if (Text::EndsWithIgnoreCase(entry.Name, ".json")) names.push_back(entry.Name);
    }
  }
  // Full paths share the directory, so ordering the names orders the paths.
  std::sort(names.begin(), names.end());

  std::vector<std::string> ids;
  for (const std::string& name : names) {
    // The name without its five-character extension, so "abc.json" gives "abc", is validated as a
    // transaction id before its journal is read.
    const std::string id =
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
        // Rolls back only when the pointer is at the previous map and not at the next one; when
        // the pointer matches next, or both maps are equal, the clean-up runs.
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
    // Every journal read, ended or not, is listed so its staging tree is never taken for an
    // orphan.
    ids.push_back(id);
  }
  RemoveLeftovers(ids);
}

void UpdateTransaction::RemoveLeftovers(const std::vector<std::string>& journaledIds) const {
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
    // A failure to list the directory skips that directory, and a failure on one file skips only
    // that file.
    bestEffort([&] {
      for (const FileSystem::DirectoryEntry& entry : FileSystem::ListDirectory(directory)) {
        if (entry.Kind != FileSystem::FileKind::File || !isTemporary(entry.Name)) continue;
        bestEffort([&] { FileSystem::DeleteFile(FileSystem::CombinePath(directory, entry.Name)); });
      }
    });
  };
  // Each control directory is swept with its owner's own test for its temporary names.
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
      // Only directories named like a transaction id are candidates; anything else in staging
      // stays.
      if (!UpdateLayout::IsTransactionId(entry.Name)) continue;
      // A tree that has a journal is left to that journal's own clean-up or rollback.
      if (std::find(journaledIds.begin(), journaledIds.end(), entry.Name) != journaledIds.end()) {
        continue;
      }
      bestEffort([&] { layout_.DeleteTransaction(entry.Name); });
    }
  });
}

// ---------------------------------------------------------------------------------------
// Prepare

std::shared_ptr<const PreparedUpdate> UpdateTransaction::PrepareAsync(
    const UpdatePlan* plan, std::optional<std::string_view> updateRoot,
    IProgressSink<UpdateProgress>* progress, const Platform::CancellationToken& token) {
  // Arguments and state are checked before anything touches the disk. A second prepare on this
  // object is refused until a commit, a rollback or a failed prepare clears prepared_.
  if (plan == nullptr) throw Platform::ArgumentNullException("Value cannot be null.", "plan");
  if (!updateRoot) throw Platform::ArgumentNullException("Value cannot be null.", "updateRoot");
  if (!UriReference::IsAbsolute(*updateRoot)) {
    throw Platform::ArgumentException("The update root must be absolute.", "updateRoot");
  }
  if (prepared_) {
    throw InvalidOperationException("This update transaction already prepared an update.");
  }

  // The plan is validated first and then copied, so the later steps read only the copy.
  ValidatePlan(*plan);
  const UpdatePlan working = ClonePlan(*plan);
  token.ThrowIfCancellationRequested();
  // Sixteen random bytes in lower-case hex give a 32-character id, which names the staging tree,
  // the journal and the user-data backup.
  const std::string id = Text::ToHexLower(Platform::Crypto::RandomBytes(16));
  layout_.CreateTransaction(id);

  std::optional<UpdateJournal> journal;
  try {
    // PrepareSteps fills in journal as soon as it has one to write, which tells the handler below
    // which clean-up applies.
    return PrepareSteps(working, *updateRoot, id, progress, token, journal);
  } catch (...) {
    // Whatever happens to the clean-up, this object holds no prepared update afterwards and
    // may prepare again.
    prepared_.reset();
    // With a journal, the rollback without user data ends it as rolled back; before one existed,
    // deleting the transaction's tree is the whole clean-up.
    if (journal) {
      RollbackJournal(*journal, false);
    } else {
      layout_.DeleteTransaction(id);
    }
    throw;
  }
}

// Does the prepare work in a fixed order: build the next map from the current pointer, detect
// reused roots, write the Created journal, check space, download, record Downloaded, assemble, and
// record Assembled. The journal out-parameter is set before its first write, so the caller can
// roll back from any later failure.
std::shared_ptr<const PreparedUpdate> UpdateTransaction::PrepareSteps(
    const UpdatePlan& plan, std::string_view updateRoot, const std::string& id,
    IProgressSink<UpdateProgress>* progress, const Platform::CancellationToken& token,
    std::optional<UpdateJournal>& journal) {
  const ComponentMap current = pointerStore_.Read(pointerStore_.CurrentPath());
  // Components the plan does not name keep their current roots in the next map.
  const ComponentMap next = BuildNextMap(current, plan);
  PreparedUpdate::RootMap stagedRoots;
  PreparedUpdate::RootMap targetRoots;
  ReusedRoots reused;

  for (const PlannedComponent& component : plan.Components) {
    const std::string relativeRoot = UpdateLayout::GetComponentRelativeRoot(component);
    const std::string target = FinalVersionDirectory(layout_, relativeRoot);
    stagedRoots.emplace(component.Name, layout_.GetStagedComponentRoot(id, component));
    targetRoots.emplace(component.Name, target);

    // A target that already exists is taken as a retained version and used in place instead of
    // being downloaded and assembled.
    const auto attributes = TryGetAttributes(target);
    if (!attributes) continue;
    if (!attributes->IsDirectory()) {
      throw InvalidDataException("A retained component root is not a directory.");
    }
    // Reusing the root the pointer already names would make activation change nothing for that
    // component, so it is refused.
    if (const std::string* active = current.Components.Find(component.Name);
        active != nullptr && *active == relativeRoot) {
      throw InvalidDataException(
          "A reused component root must change the current component pointer.");
    }
    // The retained tree must match the plan's files before it can stand in for the new version.
    ComponentAssembler::ValidateComponentRootAsync(component, target, token);
    // Two components with the same relative root add it only once.
    if (!IsReused(reused, relativeRoot)) reused.push_back(relativeRoot);
  }

  // A download whose hash only reused components list is skipped here. Its size is counted
  // nowhere, so both the progress total and the space check leave it out.
  const IgnoreCaseSet required = GetRequiredDownloadHashes(plan, reused);
  std::int64_t downloadBytes = 0;
  std::int32_t downloadCount = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    if (!required.contains(download.Sha256)) continue;
    downloadBytes = CheckedAdd(downloadBytes, download.Size);
    downloadCount = CheckedAdd(downloadCount, 1);
  }

  prepared_ = std::make_shared<const PreparedUpdate>(
      PreparedUpdate::ConstructionKey(), id, CloneMap(current), CloneMap(next), plan,
      std::move(stagedRoots), std::move(targetRoots), downloadBytes, downloadCount);
  const PreparedUpdate& prepared = *prepared_;

  // The Created journal reaches the disk before the space check and the downloads, so a failure or
  // kill from here on leaves a journal that recovery rolls back.
  journal = NewJournal(prepared, UpdatePhase::Created, reused);
  UpdateJournal::WriteJournal(layout_, *journal);

  EnsureDiskSpace(prepared.Plan(), reused);

  const FileDownloader downloader(httpClient_);
  CumulativeDownloadProgress cumulative(progress, downloadBytes);
  // Each phase's files reach the disk in one pass right before the journal records the
  // phase, not one flush at a time; until then recovery would delete them anyway.
  DurabilityBatch durability;
  for (const PlannedDownload& download : prepared.Plan().Downloads) {
    token.ThrowIfCancellationRequested();
    if (!required.contains(download.Sha256)) continue;
    // The plan keeps its relative URL; a copy carries the URL resolved against the update root.
    PlannedDownload absolute = download;
    absolute.Url = UriReference::Resolve(updateRoot, download.Url);
    // Each file goes to a path that the layout derives from the transaction id and the file's
    // hash.
    downloader.DownloadAsync(absolute, layout_.GetDownloadPath(id, download.Sha256), &cumulative,
                             token, &durability);
  }

  durability.Flush();
  journal = journal->WithPhase(UpdatePhase::Downloaded);
  UpdateJournal::WriteJournal(layout_, *journal);

  ComponentAssembler assembler(layout_, id, current);
  for (const PlannedComponent& component : prepared.Plan().Components) {
    token.ThrowIfCancellationRequested();
    if (IsReused(reused, UpdateLayout::GetComponentRelativeRoot(component))) continue;
    // Assembly reports once per component, with zero completed and the component's file count as
    // the total.
    if (progress != nullptr) {
      progress->Report(
          UpdateProgress{.Phase = "assembling",
                         .Path = component.Name,
                         .BytesCompleted = 0,
                         .BytesTotal = static_cast<std::int64_t>(component.Files.size()),
                         .Version = std::nullopt});
    }
    assembler.AssembleAsync(component, prepared.Plan(), token, &durability);
  }

  durability.Flush();
  journal = journal->WithPhase(UpdatePhase::Assembled);
  UpdateJournal::WriteJournal(layout_, *journal);
  return prepared_;
}

// Rejects a plan before any disk change: negative sizes, component names repeated exactly, unsafe
// manifest paths, a download total that differs from the sum of the sizes, and files with negative
// sizes or malformed hashes. For example, downloads of 10 and 20 bytes pass with a DownloadBytes
// of 30 and fail with 31.
void UpdateTransaction::ValidatePlan(const UpdatePlan& plan) const {
  constexpr std::string_view Invalid = "The update plan is invalid.";
  if (plan.DownloadBytes < 0) throw InvalidDataException(std::string(Invalid));
  for (const PlannedDownload& download : plan.Downloads) {
    if (download.Size < 0) throw InvalidDataException(std::string(Invalid));
  }
  std::set<std::string> names;
  for (const PlannedComponent& component : plan.Components) {
    if (!names.insert(component.Name).second) throw InvalidDataException(std::string(Invalid));
  }

  std::int64_t total = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    SafeUpdatePath::ValidateManifestPath(download.Path);
    total = CheckedAdd(total, download.Size);
  }
  if (total != plan.DownloadBytes) {
    throw InvalidDataException("The update plan has an invalid download total.");
  }

  for (const PlannedComponent& component : plan.Components) {
    // Its result is unused; the call runs only for its checks on the component's root.
    UpdateLayout::GetComponentRelativeRoot(component);
    for (const ReleaseFile& file : component.Files) {
      SafeUpdatePath::ValidateManifestPath(file.Path);
      if (file.Size < 0 || !Sha256Text::IsValid(file.Sha256)) {
        throw InvalidDataException("The update plan contains an invalid file.");
      }
    }
  }
}

UpdatePlan UpdateTransaction::ClonePlan(const UpdatePlan& plan) {
  // Every member is a value, so a copy shares nothing with the caller's plan.
  return UpdatePlan(plan);
}

// Rebuilds the dictionary with ordinal key comparison and copies each entry into it, whatever
// comparison the source map used.
ComponentMap UpdateTransaction::CloneMap(const ComponentMap& map) {
  ComponentMap copy{map.InstallRoot, ComponentDictionary(KeyComparison::Ordinal)};
  for (const auto& [name, root] : map.Components) copy.Components.Set(name, root);
  return copy;
}

ComponentMap UpdateTransaction::BuildNextMap(const ComponentMap& current, const UpdatePlan& plan) {
  ComponentMap next = CloneMap(current);
  for (const PlannedComponent& component : plan.Components) {
    next.Components.Set(component.Name, UpdateLayout::GetComponentRelativeRoot(component));
  }
  return next;
}

std::optional<FileSystem::FileAttributes> UpdateTransaction::TryGetAttributes(
    const std::string& path) const {
  // Makes the path absolute and looks it up through the layout's attribute source. Denied access
  // becomes invalid data that carries the original exception, so a root that cannot be inspected
  // fails the step instead of counting as absent.
  try {
    return FindAttributes(layout_.Attributes(), FileSystem::GetFullPath(path));
  } catch (const Platform::UnauthorizedAccessException&) {
    throw InvalidDataException("The component root could not be inspected safely.",
                               std::current_exception());
  }
}

bool UpdateTransaction::IsReused(const ReusedRoots& reused, std::string_view relativeRoot) {
  return std::find(reused.begin(), reused.end(), relativeRoot) != reused.end();
}

UpdateJournal UpdateTransaction::NewJournal(const PreparedUpdate& prepared, UpdatePhase phase,
                                            const ReusedRoots& reused) {
  // Reused roots are sorted so the journal does not depend on the order of the plan's components.
  ReusedRoots sorted = reused;
  std::sort(sorted.begin(), sorted.end());
  UpdateJournal journal{.TransactionId = prepared.TransactionId(),
                        .Phase = phase,
                        .Previous = prepared.Previous(),
                        .Next = prepared.Next(),
                        .ReusedComponentRoots = {}};
  for (std::string& root : sorted) journal.ReusedComponentRoots.emplace_back(std::move(root));
  return journal;
}

// ---------------------------------------------------------------------------------------
// Disk space

std::int64_t UpdateTransaction::GetSafetyMargin(std::int64_t bytes) {
  // A tenth of the need, but never below the minimum. For example, 1,000,000,000 bytes get a
  // margin of 100,000,000, while 100,000,000 bytes get 67,108,864 because a tenth of them is only
  // 10,000,000.
  return std::max(bytes / 10, MinimumSafetyMargin);
}

// Staging needs room for every required download, every file of each component to assemble, and a
// margin on their sum; user data needs its own estimate. Both needs go to one volume check, so
// roots that share a volume have their needs added together.
void UpdateTransaction::EnsureDiskSpace(const UpdatePlan& plan, const ReusedRoots& reused) const {
  std::int64_t stagedBytes = 0;
  for (const PlannedComponent& component : plan.Components) {
    if (IsReused(reused, UpdateLayout::GetComponentRelativeRoot(component))) continue;
    for (const ReleaseFile& file : component.Files)
      stagedBytes = CheckedAdd(stagedBytes, file.Size);
  }
  const IgnoreCaseSet required = GetRequiredDownloadHashes(plan, reused);
  std::int64_t downloadBytes = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    if (required.contains(download.Sha256))
      downloadBytes = CheckedAdd(downloadBytes, download.Size);
  }
  const std::int64_t staging = CheckedAdd(downloadBytes, stagedBytes);
  const std::int64_t stagingNeed = CheckedAdd(staging, GetSafetyMargin(staging));
  const std::int64_t userDataNeed = GetUserDataRequiredSpace();
  EnsureVolumeCapacity(
      {{layout_.StagingRoot(), stagingNeed}, {layout_.UserDataRoot(), userDataNeed}});
}

std::int64_t UpdateTransaction::GetUserDataRequiredSpace() const {
  const auto space = UserDataBackupStore::GetManagedDataSpace(layout_.UserDataRoot());
  // One copy of every managed file for the backup, and room for one more copy of the
  // largest while a restore writes it beside the original.
  const std::int64_t need = CheckedAdd(space.Total, space.Largest);
  // For example, 500,000,000 managed bytes whose largest file has 200,000,000 bytes need
  // 700,000,000, plus a margin of 70,000,000, which makes 770,000,000.
  return CheckedAdd(need, GetSafetyMargin(need));
}

// Groups the needs by volume identity, compared without regard to case, and checks each volume's
// summed need against the space free at its first path. Staging needing 1,100,000,000 bytes and
// user data needing 770,000,000 on one volume are checked together as 1,870,000,000. A missing or
// blank identity throws before any free space is measured.
void UpdateTransaction::EnsureVolumeCapacity(
    const std::vector<std::pair<std::string, std::int64_t>>& needs) const {
  // One entry per volume, in the order first seen; the first path stands for the volume.
  struct VolumeNeed {
    std::string Identity;
    std::string Path;
    std::int64_t Bytes = 0;
  };
  std::vector<VolumeNeed> volumes;
  for (const auto& [path, bytes] : needs) {
    const std::optional<std::string> identity = getVolumeIdentity_(path);
    if (!identity || Text::IsNullOrWhiteSpace(*identity)) {
      throw IOException("The update volume identity could not be resolved.");
    }
    const auto found = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeNeed& volume) {
      return Text::EqualsIgnoreCase(volume.Identity, *identity);
    });
    if (found == volumes.end()) {
      volumes.push_back(VolumeNeed{*identity, path, bytes});
    } else {
      found->Bytes = CheckedAdd(found->Bytes, bytes);
    }
  }
  for (const VolumeNeed& volume : volumes) {
    const std::int64_t available = getAvailableSpace_(volume.Path);
    if (available < volume.Bytes) {
      throw IOException("Insufficient space on update volume '" + volume.Identity + "'. Required " +
                        Text::ToDecimal(volume.Bytes) + " bytes; available " +
                        Text::ToDecimal(available) + " bytes.");
    }
  }
}

void UpdateTransaction::EnsureUserDataDiskSpace() const {
  // Activation checks only the user-data volume; the staging space was checked during prepare.
  EnsureVolumeCapacity({{layout_.UserDataRoot(), GetUserDataRequiredSpace()}});
}

std::int64_t UpdateTransaction::GetAvailableSpace(const std::string& path) {
  // The default providers pass the full path to the platform volume queries.
  return Platform::Volume::GetAvailableFreeSpace(FileSystem::GetFullPath(path));
}

std::optional<std::string> UpdateTransaction::GetVolumeIdentity(const std::string& path) {
  return Platform::Volume::GetVolumeIdentity(FileSystem::GetFullPath(path));
}

// ---------------------------------------------------------------------------------------
// Activate and commit

void UpdateTransaction::EnsurePrepared(const std::shared_ptr<const PreparedUpdate>& value) const {
  if (!value) throw Platform::ArgumentNullException("Value cannot be null.", "value");
  // The caller must pass back the very object this transaction prepared; the comparison is by
  // identity, so an equal copy or another transaction's update is refused.
  if (!prepared_ || prepared_.get() != value.get()) {
    throw InvalidOperationException("The prepared update does not belong to this transaction.");
  }
}

// The journal on disk must be at Assembled, so a second activation, or one after a rollback, is
// refused. The user-data backup and the DataBackedUp journal come before any directory moves, and
// the pointer switches only after every target has been validated. A stop at any point therefore
// leaves a phase from which recovery can restore user data and put the pointer back.
void UpdateTransaction::Activate(const std::shared_ptr<const PreparedUpdate>& value) {
  EnsurePrepared(value);
  const PreparedUpdate& prepared = *value;
  UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared.TransactionId());
  if (journal.Phase != UpdatePhase::Assembled) {
    throw InvalidOperationException("The update is not ready for activation.");
  }
  // The journal, not the prepared update, says which roots are used in place.
  ReusedRoots reused;
  for (const auto& root : journal.ReusedComponentRoots) {
    if (root) reused.push_back(*root);
  }

  // Space for the backup and a restore is checked right before the backup is taken.
  EnsureUserDataDiskSpace();
  backupStore_.Prepare(layout_.UserDataRoot(), prepared.TransactionId());
  RaiseFaultPoint(UpdateFaultPoint::AfterUserDataBackup);
  journal = journal.WithPhase(UpdatePhase::DataBackedUp);
  UpdateJournal::WriteJournal(layout_, journal);

  for (const PlannedComponent& component : prepared.Plan().Components) {
    const std::string& staged = prepared.StagedRoots().at(component.Name);
    const std::string& target = prepared.TargetRoots().at(component.Name);
    // Every target must lie under the install root before anything is moved there.
    UpdateLayout::EnsureChild(layout_.InstallRoot(), target);
    const std::string relativeRoot = UpdateLayout::GetComponentRelativeRoot(component);
    if (IsReused(reused, relativeRoot)) {
      // A reused version stays where it is; only its path resolution runs again, and its result is
      // not needed.
      FinalVersionDirectory(layout_, relativeRoot);
    } else {
      // A target that appeared after prepare is refused rather than replaced.
      if (TryGetAttributes(target)) {
        throw IOException("The target component version already exists: '" + ToString(component) +
                          "'.");
      }
      const auto stagedAttributes = TryGetAttributes(staged);
      if (!stagedAttributes || !stagedAttributes->IsDirectory()) {
        throw InvalidDataException("The staged component is missing: '" + ToString(component) +
                                   "'.");
      }
      // The staged tree is checked against the plan before it moves, and the target is checked
      // again after the move.
      ComponentAssembler::ValidateComponentRoot(component, staged);
      const std::string targetParent = FileSystem::GetDirectoryName(target);
      DurableDirectory::CreateDirectories(targetParent);
      // The move never replaces anything (a directory that appeared meanwhile fails it), and
      // both directory entries are on the disk before the pointer may name the new version.
      FileSystem::MoveDirectory(staged, target);
      FileSystem::FsyncDirectory(FileSystem::GetDirectoryName(staged));
      FileSystem::FsyncDirectory(targetParent);
    }
    ComponentAssembler::ValidateComponentRoot(component, target);
  }

  // A second pass re-resolves and re-validates every target, reused or moved, once all the moves
  // are done and just before the pointer changes.
  for (const PlannedComponent& component : prepared.Plan().Components) {
    FinalVersionDirectory(layout_, UpdateLayout::GetComponentRelativeRoot(component));
    ComponentAssembler::ValidateComponentRoot(component, prepared.TargetRoots().at(component.Name));
  }

  RaiseFaultPoint(UpdateFaultPoint::BeforePointerActivation);
  // If the process stops between this switch and the next journal write, the journal still says
  // DataBackedUp, and recovery restores user data and rolls the pointer back.
  pointerStore_.Activate(prepared.Next());
  RaiseFaultPoint(UpdateFaultPoint::AfterPointerActivation);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::Activated));
}

// The journal must be at Activated and the pointer must still name the prepared next map. Healthy
// is written before the clean-up, so a stop during the clean-up is finished by the next recovery.
void UpdateTransaction::Commit() {
  if (!prepared_) throw InvalidOperationException("No update has been prepared.");
  const UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared_->TransactionId());
  const std::optional<ComponentMap> current = ReadCurrentIfPresent();
  if (journal.Phase != UpdatePhase::Activated || !current ||
      !ComponentPointerStore::MapsEqual(*current, prepared_->Next())) {
    throw InvalidOperationException("Only an activated update can be committed healthy.");
  }
  const UpdateJournal healthy = journal.WithPhase(UpdatePhase::Healthy);
  UpdateJournal::WriteJournal(layout_, healthy);
  RaiseFaultPoint(UpdateFaultPoint::AfterHealthyJournal);
  CleanupHealthyTransaction(healthy);
  // prepared_ is cleared only after the clean-up succeeds; the journal then already says Healthy,
  // so a later Commit is refused.
  prepared_.reset();
}

// Deletes the user-data backup and the staging tree, then records CleanupComplete. It refuses to
// run unless the pointer is at the journal's next map, so it never discards a backup while the
// pointer still names the previous versions.
void UpdateTransaction::CleanupHealthyTransaction(const UpdateJournal& journal) {
  const std::optional<ComponentMap> current = ReadCurrentIfPresent();
  if (!current || !ComponentPointerStore::MapsEqual(*current, journal.Next)) {
    throw InvalidDataException(
        "The healthy transaction does not match the current component pointer.");
  }
  backupStore_.Delete(layout_.UserDataRoot(), journal.TransactionId);
  layout_.DeleteTransaction(journal.TransactionId);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::CleanupComplete));
}

// ---------------------------------------------------------------------------------------
// Roll back

void UpdateTransaction::Rollback() {
  if (!prepared_) throw InvalidOperationException("No update has been prepared.");
  const UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared_->TransactionId());
  // Phases are compared by their order: DataBackedUp and later phases restore user data, and
  // earlier ones do not.
  RollbackJournal(journal, journal.Phase >= UpdatePhase::DataBackedUp);
  prepared_.reset();
}

// Undoes a transaction from its journal and from the pointer on disk. It restores user data when
// asked, puts the pointer back if it is at the next map, commits the restore, deletes the new
// version directories, and marks the journal RolledBack. Each step checks the state it finds,
// which lets recovery run a stopped rollback again from the start.
void UpdateTransaction::RollbackJournal(const UpdateJournal& journal, bool userData) {
  const std::string& id = journal.TransactionId;
  // When the plan changes no roots, previous and next are the same map and the pointer needs no
  // move.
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
  // A pointer that already sits at a changed next map is refused when no user data is to be
  // restored.
  if (!userData && changed && atNext) {
    throw InvalidDataException("The current pointer changed before rollback data was protected.");
  }

  std::optional<UserDataBackup> restored;
  if (userData) {
    const std::string backupDirectory = UpdateLayout::ResolveChild(
        UpdateLayout::ResolveChild(layout_.UserDataRoot(),
                                   UserDataBackupStore::BackupsDirectoryName),
        id);
    // A backup that cannot be looked at is not a missing one: the denied access propagates
    // with its path, and the rollback can run again once access is back.
    if (FileSystem::FindAttributes(backupDirectory)) {
      UserDataBackup backup = backupStore_.Open(layout_.UserDataRoot(), id);
      RaiseFaultPoint(UpdateFaultPoint::BeforeUserDataRestore);
      backup.Restore();
      RaiseFaultPoint(UpdateFaultPoint::AfterUserDataRestore);
      restored = std::move(backup);
    } else if (atNext && changed) {
      throw InvalidDataException("The user-data backup required for rollback is missing.");
    }
  }

  // The pointer is read again after the restore, so the choice below rests on its state at this
  // moment.
  current = ReadCurrentIfPresent();
  atNext = atMap(current, journal.Next);
  atPrevious = atMap(current, journal.Previous);
  // For example, previous names A at 1.0 and next names A at 2.0. A pointer at 2.0 is rolled back,
  // one at 1.0 is left as it is, and one naming anything else stops the rollback.
  if (atNext && changed) {
    pointerStore_.Rollback();
  } else if (!atPrevious) {
    throw InvalidDataException(
        "The current component pointer does not match the interrupted transaction.");
  }

  if (restored) {
    // The restore is committed only once the pointer is back on the previous map.
    restored->Commit();
  } else if (userData) {
    // The backup may be gone because an earlier run of this rollback was stopped while
    // deleting it; the store's deletion also removes what such a run left behind.
    backupStore_.Delete(layout_.UserDataRoot(), id);
  }

  // Roots that either pointer document names or that were used in place belong to someone
  // else; every other new root of this transaction goes, whoever made its directory.
  const ComponentMap kept = pointerStore_.Read(pointerStore_.CurrentPath());
  // Roots are compared without regard to case when deciding which ones to keep.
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
  // With previous A at 1.0 and next A at 2.0, the 2.0 directory is deleted unless a pointer
  // document or the reused list still names it. A component whose root did not change is skipped.
  for (const auto& [name, root] : journal.Next.Components) {
    const std::string* before = journal.Previous.Components.Find(name);
    if ((before != nullptr && *before == root) || keptRoots.contains(root)) continue;
    const std::string directory = SafeUpdatePath::ResolveComponentDirectory(
        layout_.InstallRoot(), root, SafeUpdatePath::ProbeLeaf::Rollback, layout_.Attributes());
    const std::string componentDirectory = FileSystem::GetDirectoryName(directory);
    // Only the version directory inside its component directory is deleted, through the layout's
    // ownership check, and the component directory then goes if it is empty.
    UpdateLayout::DeleteOwnedTree(componentDirectory, directory, layout_.Attributes());
    RemoveEmptyComponentDirectory(layout_, componentDirectory);
  }

  // The staging tree is deleted before the journal says RolledBack. A stop between the two leaves
  // the earlier phase, and recovery runs the rollback again.
  layout_.DeleteTransaction(id);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::RolledBack));
}

// ---------------------------------------------------------------------------------------
// Helpers

std::optional<ComponentMap> UpdateTransaction::ReadCurrentIfPresent() const {
  const auto status = FileSystem::QueryAttributes(pointerStore_.CurrentPath()).Status;
  // Only a missing pointer file or a missing directory counts as no pointer.
  if (status == FileSystem::AttributeStatus::FileMissing ||
      status == FileSystem::AttributeStatus::DirectoryMissing) {
    return std::nullopt;
  }
  // Anything else there, denied access included, fails the read as its kind.
  return pointerStore_.Read(pointerStore_.CurrentPath());
}

void UpdateTransaction::RaiseFaultPoint(UpdateFaultPoint point) const {
  // The fault callback is optional; with none set, every fault point does nothing.
  if (faultPoint_) faultPoint_(point);
}

}  // namespace Vorn::Update::Core
