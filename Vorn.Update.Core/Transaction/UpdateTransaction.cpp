/*
 * Drives one update transaction from a plan to a committed install: the constructor fills in the
 * default providers, checks the control roots and then calls RecoverInterruptedTransactions.
 * PrepareAsync checks and copies the plan and creates the transaction, and PrepareSteps reads
 * "current.json", builds the next map, downloads what is needed and assembles each component that
 * is not reused, recording each phase in the journal. Activate requires the journal at Assembled,
 * backs up user data, moves staged versions into place, checks every target, and switches
 * "current.json" before recording Activated. Commit requires Activated with a pointer equal to
 * Next, records Healthy, cleans up and records CleanupComplete. prepared_ is the shared state that
 * ties these calls together.
 */
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

#include <algorithm>
#include <exception>
#include <set>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Assembly/ComponentAssembler.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Download/FileDownloader.h"
#include "Vorn.Update.Core/Download/UriReference.h"
#include "Vorn.Update.Core/Durability/DurabilityBatch.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"

// Construction, prepare, activate and commit. Recovery and rollback, the disk-space budget
// and the cumulative download progress are in the files beside this one.

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;
using Platform::CheckedAdd;
using Platform::InvalidDataException;
using Platform::InvalidOperationException;
using Platform::IOException;

namespace {

// Activate also calls this with its result unused, so each such call resolves the root again, with
// its checks, at that moment.
std::string FinalVersionDirectory(const UpdateLayout& layout, std::string_view relativeRoot) {
  return SafeUpdatePath::ResolveComponentDirectory(
      layout.InstallRoot(), relativeRoot, SafeUpdatePath::ProbeLeaf::Final, layout.Attributes());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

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
  // Only the HTTP client is required; either empty provider falls back to the class's own static
  // default, while an empty fault callback stays empty and RaiseFaultPoint skips it.
  if (!httpClient_) throw Platform::ArgumentNullException("Value cannot be null.", "httpClient");
  if (!getAvailableSpace_) getAvailableSpace_ = &UpdateTransaction::GetAvailableSpace;
  if (!getVolumeIdentity_) getVolumeIdentity_ = &UpdateTransaction::GetVolumeIdentity;
  // The control roots are checked before recovery, so recovery only ever runs on a layout that
  // passed this check.
  layout_.ValidateControlRoots();
  RecoverInterruptedTransactions();
}

// ---------------------------------------------------------------------------------------
// Prepare

std::shared_ptr<const PreparedUpdate> UpdateTransaction::PrepareAsync(
    const UpdatePlan* plan, std::optional<std::string_view> updateRoot,
    IProgressSink<UpdateProgress>* progress, const Platform::CancellationToken& token) {
  if (plan == nullptr) throw Platform::ArgumentNullException("Value cannot be null.", "plan");
  // A plan without components would make the next map equal the previous one: a rollback of
  // such a transaction has no pointer move to order its restore by, and a recovery could not
  // tell a half-restored user data from a committed one. Nothing is created for it.
  if (plan->Components.empty()) {
    throw Platform::ArgumentException("The update plan has no components.", "plan");
  }
  if (!updateRoot) throw Platform::ArgumentNullException("Value cannot be null.", "updateRoot");
  if (!UriReference::IsAbsolute(*updateRoot)) {
    throw Platform::ArgumentException("The update root must be absolute.", "updateRoot");
  }
  // Checked after the arguments, so a null or empty plan is an argument error even when an update
  // is already prepared.
  if (prepared_) {
    throw InvalidOperationException("This update transaction already prepared an update.");
  }

  // PrepareSteps and the PreparedUpdate hold the copy, never the caller's plan.
  ComponentRootMap roots = ValidatePlan(*plan);
  const UpdatePlan working = ClonePlan(*plan);
  // The last cancellation check before the transaction exists on disk, so a cancel up to here
  // leaves nothing to undo.
  token.ThrowIfCancellationRequested();
  const TransactionId id = TransactionId::New();
  layout_.CreateTransaction(id);

  std::optional<UpdateJournal> journal;
  try {
    return PrepareSteps(working, std::move(roots), *updateRoot, id, progress, token, journal);
  } catch (...) {
    // Whatever happens to the clean-up, this object holds no prepared update afterwards and
    // may prepare again.
    prepared_.reset();
    // The journal is assigned just before its first write, so once it is set the failure is undone
    // through RollbackJournal; before that point, deleting the transaction is all there is to
    // undo.
    if (journal) {
      RollbackJournal(*journal, false);
    } else {
      layout_.DeleteTransaction(id);
    }
    throw;
  }
}

std::shared_ptr<const PreparedUpdate> UpdateTransaction::PrepareSteps(
    const UpdatePlan& plan, ComponentRootMap roots, std::string_view updateRoot,
    const TransactionId& id, IProgressSink<UpdateProgress>* progress,
    const Platform::CancellationToken& token, std::optional<UpdateJournal>& journal) {
  // A missing "current.json" propagates as a FileNotFoundException, so preparing needs an existing
  // pointer document.
  const ComponentMap current = pointerStore_.Read(pointerStore_.CurrentPath());
  const ComponentMap next = BuildNextMap(current, plan, roots);
  PreparedUpdate::RootMap stagedRoots;
  PreparedUpdate::RootMap targetRoots;
  ReusedRoots reused;

  // For each planned root an existing final directory is refused when it is not a directory or is
  // already the active root, and is otherwise validated and used in place; with "app/1.0" active,
  // an existing "app/1.0" throws, while an existing "app/2.0" is validated and reused.
  for (const PlannedComponent& component : plan.Components) {
    const ComponentRoot& componentRoot = roots.at(component.Name);
    const std::string& relativeRoot = componentRoot.Text();
    const std::string target = FinalVersionDirectory(layout_, relativeRoot);
    stagedRoots.emplace(component.Name, layout_.GetStagedComponentRoot(id, componentRoot));
    targetRoots.emplace(component.Name, target);

    const auto attributes = TryGetAttributes(target);
    if (!attributes) continue;
    if (!attributes->IsDirectory()) {
      throw InvalidDataException("A retained component root is not a directory.");
    }
    if (const std::string* active = current.Components.Find(component.Name);
        active != nullptr && *active == relativeRoot) {
      throw InvalidDataException(
          "A reused component root must change the current component pointer.");
    }
    ComponentAssembler::ValidateComponentRootAsync(component, target, token);
    // Kept free of duplicates because ValidateJournalReusedRoots refuses a root listed twice.
    if (!IsReused(reused, relativeRoot)) reused.push_back(relativeRoot);
  }
  // Every planned root already active (its directory gone, or the plan would have been
  // refused above): the rollback's order, pointer before user data, rests on the maps
  // differing.
  if (ComponentPointerStore::MapsEqual(current, next)) {
    throw InvalidDataException("The update plan must change the current component pointer.");
  }

  // Only downloads whose hash is in required are counted and fetched, and CheckedAdd guards the
  // sums; with sizes 100, 200 and 50 and the third hash not required, downloadBytes is 300 and
  // downloadCount 2.
  const IgnoreCaseSet required = RequiredDownloadHashes(plan, roots, reused);
  std::int64_t downloadBytes = 0;
  std::int32_t downloadCount = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    if (!required.contains(download.Sha256)) continue;
    downloadBytes = CheckedAdd(downloadBytes, download.Size);
    downloadCount = CheckedAdd(downloadCount, 1);
  }

  // Set before the first journal write; any later failure reaches PrepareAsync's catch, which
  // resets it.
  prepared_ = std::make_shared<const PreparedUpdate>(
      PreparedUpdate::ConstructionKey(), id, CloneMap(current), CloneMap(next), plan,
      std::move(roots), std::move(stagedRoots), std::move(targetRoots), downloadBytes,
      downloadCount);
  const PreparedUpdate& prepared = *prepared_;

  // Written at Created before the space check and the downloads, so from here every failure has a
  // journal for RollbackJournal to work from.
  journal = NewJournal(prepared, UpdatePhase::Created, reused);
  UpdateJournal::WriteJournal(layout_, *journal);

  // Checked only once the journal exists, so a shortfall is undone through the journal like any
  // other failure.
  EnsureDiskSpace(prepared.Plan(), prepared.ComponentRoots(), reused);

  const FileDownloader downloader(httpClient_);
  CumulativeDownloadProgress cumulative(progress, downloadBytes);
  // Each phase's files reach the disk in one pass right before the journal records the
  // phase, not one flush at a time; until then recovery would delete them anyway.
  DurabilityBatch durability;
  for (const PlannedDownload& download : prepared.Plan().Downloads) {
    token.ThrowIfCancellationRequested();
    if (!required.contains(download.Sha256)) continue;
    PlannedDownload absolute = download;
    // Each plan URL is resolved against updateRoot, and the file lands at a path named by its
    // SHA-256, with progress accumulated over all downloads.
    absolute.Url = UriReference::Resolve(updateRoot, download.Url);
    downloader.DownloadAsync(absolute, layout_.GetDownloadPath(id, download.Sha256), &cumulative,
                             token, &durability);
  }

  durability.Flush();
  journal = journal->WithPhase(UpdatePhase::Downloaded);
  UpdateJournal::WriteJournal(layout_, *journal);

  ComponentAssembler assembler(layout_, id, current);
  for (const PlannedComponent& component : prepared.Plan().Components) {
    token.ThrowIfCancellationRequested();
    // A reused component's final directory was already validated above, so it is neither assembled
    // nor staged.
    if (IsReused(reused, prepared.ComponentRoots().at(component.Name).Text())) continue;
    if (progress != nullptr) {
      // BytesTotal carries the component's file count here, not a byte count, and BytesCompleted
      // is always 0.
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

UpdateTransaction::ComponentRootMap UpdateTransaction::ValidatePlan(const UpdatePlan& plan) const {
  constexpr std::string_view Invalid = "The update plan is invalid.";
  // Negative sizes are refused first, then duplicate names; std::set compares exactly, so "App"
  // and "app" count as two components.
  if (plan.DownloadBytes < 0) throw InvalidDataException(std::string(Invalid));
  for (const PlannedDownload& download : plan.Downloads) {
    if (download.Size < 0) throw InvalidDataException(std::string(Invalid));
  }
  std::set<std::string> names;
  for (const PlannedComponent& component : plan.Components) {
    if (!names.insert(component.Name).second) throw InvalidDataException(std::string(Invalid));
  }

  // The stated total must equal the exact sum of every download, including those later skipped:
  // sizes 100 and 250 require DownloadBytes of 350.
  std::int64_t total = 0;
  for (const PlannedDownload& download : plan.Downloads) {
    SafeUpdatePath::ValidateManifestPath(download.Path);
    total = CheckedAdd(total, download.Size);
  }
  if (total != plan.DownloadBytes) {
    throw InvalidDataException("The update plan has an invalid download total.");
  }

  ComponentRootMap roots;
  for (const PlannedComponent& component : plan.Components) {
    // Each component's root is built from its name and version and keyed by name, so PrepareSteps
    // and Activate can look roots up with at.
    roots.emplace(component.Name, ComponentRoot::Of(component.Name, component.Version));
    for (const ReleaseFile& file : component.Files) {
      SafeUpdatePath::ValidateManifestPath(file.Path);
      if (file.Size < 0 || !Sha256Text::IsValid(file.Sha256)) {
        throw InvalidDataException("The update plan contains an invalid file.");
      }
    }
  }
  return roots;
}

UpdatePlan UpdateTransaction::ClonePlan(const UpdatePlan& plan) {
  // Every member is a value, so a copy shares nothing with the caller's plan.
  return UpdatePlan(plan);
}

ComponentMap UpdateTransaction::CloneMap(const ComponentMap& map) {
  // The copy always compares keys ordinally, whatever the source used, and keeps the source's
  // entry order.
  ComponentMap copy{map.InstallRoot, ComponentDictionary(KeyComparison::Ordinal)};
  for (const auto& [name, root] : map.Components) copy.Components.Set(name, root);
  return copy;
}

ComponentMap UpdateTransaction::BuildNextMap(const ComponentMap& current, const UpdatePlan& plan,
                                             const ComponentRootMap& roots) {
  ComponentMap next = CloneMap(current);
  // In the plan's order, which is the order a new component takes in the pointer document.
  for (const PlannedComponent& component : plan.Components) {
    next.Components.Set(component.Name, roots.at(component.Name).Text());
  }
  return next;
}

std::optional<FileSystem::FileAttributes> UpdateTransaction::TryGetAttributes(
    const std::string& path) const {
  try {
    // An empty result is taken by callers as nothing at the path; a denied access becomes
    // InvalidDataException with the original error inside.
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
  // Sorting makes the journal's list independent of the plan's component order.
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
// Activate and commit

void UpdateTransaction::EnsurePrepared(const std::shared_ptr<const PreparedUpdate>& value) const {
  if (!value) throw Platform::ArgumentNullException("Value cannot be null.", "value");
  // Compared by identity: a different PreparedUpdate object with equal contents is still refused.
  if (!prepared_ || prepared_.get() != value.get()) {
    throw InvalidOperationException("The prepared update does not belong to this transaction.");
  }
}

void UpdateTransaction::Activate(const std::shared_ptr<const PreparedUpdate>& value) {
  EnsurePrepared(value);
  const PreparedUpdate& prepared = *value;
  // The phase is read back from disk and must be exactly Assembled, so a second Activate after a
  // successful one fails here.
  UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared.TransactionId());
  if (journal.Phase != UpdatePhase::Assembled) {
    throw InvalidOperationException("The update is not ready for activation.");
  }
  // The journal, not the prepared update, says which roots are used in place.
  ReusedRoots reused;
  for (const auto& root : journal.ReusedComponentRoots) {
    if (root) reused.push_back(*root);
  }

  // User data is backed up before any version directory moves; the fault point sits between the
  // backup and the journal recording it.
  EnsureUserDataDiskSpace();
  backupStore_.Prepare(layout_.UserDataRoot(), prepared.TransactionId());
  RaiseFaultPoint(UpdateFaultPoint::AfterUserDataBackup);
  journal = journal.WithPhase(UpdatePhase::DataBackedUp);
  UpdateJournal::WriteJournal(layout_, journal);

  for (const PlannedComponent& component : prepared.Plan().Components) {
    const std::string& staged = prepared.StagedRoots().at(component.Name);
    const std::string& target = prepared.TargetRoots().at(component.Name);
    UpdateLayout::EnsureChild(layout_.InstallRoot(), target);
    const std::string& relativeRoot = prepared.ComponentRoots().at(component.Name).Text();
    // A reused target already exists and is only resolved again; it is never moved into.
    if (IsReused(reused, relativeRoot)) {
      FinalVersionDirectory(layout_, relativeRoot);
    } else {
      // An existing target fails before anything is moved, and the staged copy is validated before
      // the move and the target again after it.
      if (TryGetAttributes(target)) {
        throw IOException("The target component version already exists: '" + ToString(component) +
                          "'.");
      }
      const auto stagedAttributes = TryGetAttributes(staged);
      if (!stagedAttributes || !stagedAttributes->IsDirectory()) {
        throw InvalidDataException("The staged component is missing: '" + ToString(component) +
                                   "'.");
      }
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

  // A second pass over every target after all moves, so each one is resolved and validated right
  // before the pointer may name it.
  for (const PlannedComponent& component : prepared.Plan().Components) {
    FinalVersionDirectory(layout_, prepared.ComponentRoots().at(component.Name).Text());
    ComponentAssembler::ValidateComponentRoot(component, prepared.TargetRoots().at(component.Name));
  }

  RaiseFaultPoint(UpdateFaultPoint::BeforePointerActivation);
  // A failure between the switch and the next write leaves "current.json" naming Next while the
  // journal still says data-backed-up.
  pointerStore_.Activate(prepared.Next());
  RaiseFaultPoint(UpdateFaultPoint::AfterPointerActivation);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::Activated));
}

void UpdateTransaction::Commit() {
  if (!prepared_) throw InvalidOperationException("No update has been prepared.");
  const UpdateJournal journal = UpdateJournal::ReadJournal(layout_, prepared_->TransactionId());
  // A missing "current.json" gives nullopt and so refuses the commit as surely as a pointer that
  // differs from Next.
  const std::optional<ComponentMap> current = ReadCurrentIfPresent();
  if (journal.Phase != UpdatePhase::Activated || !current ||
      !ComponentPointerStore::MapsEqual(*current, prepared_->Next())) {
    throw InvalidOperationException("Only an activated update can be committed healthy.");
  }
  const UpdateJournal healthy = journal.WithPhase(UpdatePhase::Healthy);
  // Healthy is recorded before any clean-up, and CleanupHealthyTransaction compares the pointer
  // with Next again before deleting anything.
  UpdateJournal::WriteJournal(layout_, healthy);
  RaiseFaultPoint(UpdateFaultPoint::AfterHealthyJournal);
  CleanupHealthyTransaction(healthy);
  // Reset only after clean-up succeeds; if clean-up throws, the prepared update is still held.
  prepared_.reset();
}

void UpdateTransaction::CleanupHealthyTransaction(const UpdateJournal& journal) {
  const std::optional<ComponentMap> current = ReadCurrentIfPresent();
  if (!current || !ComponentPointerStore::MapsEqual(*current, journal.Next)) {
    throw InvalidDataException(
        "The healthy transaction does not match the current component pointer.");
  }
  // The backup and the transaction's files go before CleanupComplete is written, so a journal
  // saying cleanup-complete follows a finished deletion.
  backupStore_.Delete(layout_.UserDataRoot(), journal.TransactionId);
  layout_.DeleteTransaction(journal.TransactionId);
  UpdateJournal::WriteJournal(layout_, journal.WithPhase(UpdatePhase::CleanupComplete));
}

// ---------------------------------------------------------------------------------------
// Helpers

std::optional<ComponentMap> UpdateTransaction::ReadCurrentIfPresent() const {
  const auto status = FileSystem::QueryAttributes(pointerStore_.CurrentPath()).Status;
  // Only a missing file or a missing directory counts as absent.
  if (status == FileSystem::AttributeStatus::FileMissing ||
      status == FileSystem::AttributeStatus::DirectoryMissing) {
    return std::nullopt;
  }
  // Anything else there, denied access included, fails the read as its kind.
  return pointerStore_.Read(pointerStore_.CurrentPath());
}

void UpdateTransaction::RaiseFaultPoint(UpdateFaultPoint point) const {
  // Without a callback every fault point does nothing.
  if (faultPoint_) faultPoint_(point);
}

}  // namespace Vorn::Update::Core
