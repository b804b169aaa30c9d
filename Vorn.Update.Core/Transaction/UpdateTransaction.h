#pragma once

// One update, from a plan to an activated and committed set of component versions, with
// every step recorded in the transaction's journal so that an interruption anywhere can be
// brought to an end later: rolled back, or, once the commit point is passed, cleaned up.
//
//   prepare   staging area, journal "created"; downloads ("downloaded"); staged versions
//             assembled ("assembled"). The running installation is only read.
//   activate  user-data backup ("data-backed-up"); staged versions moved into place and
//             verified again; "previous.json" and "current.json" switched ("activated").
//   commit    journal "healthy" (the commit point); backup and staging deleted
//             ("cleanup-complete").
//   roll back user data restored, pointer put back, new versions and staging deleted
//             ("rolled-back").
//
// Every disk change is complete (and durable) before the phase that records it is written;
// rollback and recovery decide from the journal and from what "current.json" names now, so
// each of them can run again after being interrupted itself. Constructing a transaction
// first brings every unfinished journal of the install root to an end.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Assembly/PreparedUpdate.h"
#include "Vorn.Update.Core/Download/UpdateProgress.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"
#include "Vorn.Update.Core/Transaction/UpdatePhase.h"
#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"

namespace Vorn::Update::Core {

class UpdateTransaction {
 public:
  // Free bytes available at a path.
  using AvailableSpaceProvider = std::function<std::int64_t(const std::string& path)>;
  // A text naming the volume of a path; absent, empty or blank when it cannot be named.
  using VolumeIdentityProvider = std::function<std::optional<std::string>(const std::string& path)>;
  using FaultPointCallback = std::function<void(UpdateFaultPoint)>;

  // Adds up the downloads' progress into one figure for the whole update: each report
  // replaces the latest figure of its path (so the sum falls when a download starts over),
  // and the caller's sink hears the sum against the total.
  class CumulativeDownloadProgress final : public IProgressSink<UpdateProgress> {
   public:
    // `sink` may be null; the figures are kept up to date all the same.
    CumulativeDownloadProgress(IProgressSink<UpdateProgress>* sink, std::int64_t total);
    void Report(const UpdateProgress& value) override;

   private:
    IProgressSink<UpdateProgress>* sink_;
    std::map<std::string, std::int64_t> completed_;
    // The sum of completed_, kept as it changes: one report per block must not cost a pass
    // over every file.
    std::int64_t sum_ = 0;
    std::int64_t total_;
  };

  // Missing providers take the defaults below; the fault callback is kept as given (the
  // launcher gives none). A null client is an ArgumentNullException naming "httpClient".
  // Ends with recovery: every journal of the install root that is not final is rolled back
  // or, when it is healthy, cleaned up; the first failure propagates and no object exists.
  UpdateTransaction(const UpdateLayout& layout, std::shared_ptr<Platform::IHttpClient> httpClient,
                    AvailableSpaceProvider getAvailableSpace = {},
                    FaultPointCallback faultPoint = {},
                    VolumeIdentityProvider getVolumeIdentity = {});

  UpdateTransaction(const UpdateTransaction&) = delete;
  UpdateTransaction& operator=(const UpdateTransaction&) = delete;

  // Stages the update without touching the running installation and returns what Activate
  // accepts. A null plan or update root is an ArgumentNullException ("plan", "updateRoot");
  // a relative update root "The update root must be absolute." ("updateRoot"); a prepared
  // update already held "This update transaction already prepared an update.". The plan is
  // validated and copied before a transaction id exists; from reading "current.json" on,
  // any failure (cancellation included) removes what this call made (staging deleted, the
  // journal, once written, ends "rolled-back") before it propagates.
  std::shared_ptr<const PreparedUpdate> PrepareAsync(const UpdatePlan* plan,
                                                     std::optional<std::string_view> updateRoot,
                                                     IProgressSink<UpdateProgress>* progress,
                                                     const Platform::CancellationToken& token = {});

  // Makes the prepared update the running installation. Has no clean-up of its own: after
  // a failure the disk stays as far as it got and the caller rolls back.
  void Activate(const std::shared_ptr<const PreparedUpdate>& value);

  // Records the commit ("healthy") and cleans up the backup and the staging tree.
  void Commit();

  // Undoes the prepared update of this object from its journal.
  void Rollback();

  // The user-data volume must hold every managed file once more plus the largest one again,
  // plus the safety margin.
  void EnsureUserDataDiskSpace() const;

  // The prepared update held, or null.
  const std::shared_ptr<const PreparedUpdate>& Prepared() const noexcept { return prepared_; }

  // The default providers: the platform's free space and volume identity of the full path.
  static std::int64_t GetAvailableSpace(const std::string& path);
  static std::optional<std::string> GetVolumeIdentity(const std::string& path);

  // The larger of a tenth of `bytes` and 64 MiB.
  static std::int64_t GetSafetyMargin(std::int64_t bytes);

 private:
  using ReusedRoots = std::vector<std::string>;
  using ComponentRootMap = PreparedUpdate::ComponentRootMap;
  // Hashes and component roots compare without regard to case, as file verification does.
  using IgnoreCaseSet = std::set<std::string, Platform::Text::LessIgnoreCase>;

  // The downloads whose content some component that is not reused needs.
  static IgnoreCaseSet RequiredDownloadHashes(const UpdatePlan& plan, const ComponentRootMap& roots,
                                              const ReusedRoots& reused);

  // Judges the plan as it comes from the caller and returns every component's root.
  ComponentRootMap ValidatePlan(const UpdatePlan& plan) const;
  static UpdatePlan ClonePlan(const UpdatePlan& plan);
  static ComponentMap CloneMap(const ComponentMap& map);
  static ComponentMap BuildNextMap(const ComponentMap& current, const UpdatePlan& plan,
                                   const ComponentRootMap& roots);
  std::optional<Platform::FileSystem::FileAttributes> TryGetAttributes(
      const std::string& path) const;
  static bool IsReused(const ReusedRoots& reused, std::string_view relativeRoot);
  static UpdateJournal NewJournal(const PreparedUpdate& prepared, UpdatePhase phase,
                                  const ReusedRoots& reused);
  void EnsureDiskSpace(const UpdatePlan& plan, const ComponentRootMap& roots,
                       const ReusedRoots& reused) const;
  std::int64_t GetUserDataRequiredSpace() const;
  void EnsureVolumeCapacity(const std::vector<std::pair<std::string, std::int64_t>>& needs) const;

  std::shared_ptr<const PreparedUpdate> PrepareSteps(const UpdatePlan& plan, ComponentRootMap roots,
                                                     std::string_view updateRoot,
                                                     const TransactionId& transactionId,
                                                     IProgressSink<UpdateProgress>* progress,
                                                     const Platform::CancellationToken& token,
                                                     std::optional<UpdateJournal>& journal);
  void EnsurePrepared(const std::shared_ptr<const PreparedUpdate>& value) const;
  void CleanupHealthyTransaction(const UpdateJournal& journal);
  void RollbackJournal(const UpdateJournal& journal, bool userData);
  void RecoverInterruptedTransactions();
  // Best effort, after every journal has come to an end: staging trees that no journal names
  // and the temporary files of atomic writes that failed or were cut short.
  void RemoveLeftovers(const std::vector<TransactionId>& journaledIds) const;

  // The map "current.json" names now; absent when there is no such file.
  std::optional<ComponentMap> ReadCurrentIfPresent() const;
  void RaiseFaultPoint(UpdateFaultPoint point) const;

  UserDataBackupStore backupStore_;
  UpdateLayout layout_;
  std::shared_ptr<Platform::IHttpClient> httpClient_;
  AvailableSpaceProvider getAvailableSpace_;
  VolumeIdentityProvider getVolumeIdentity_;
  FaultPointCallback faultPoint_;
  ComponentPointerStore pointerStore_;
  std::shared_ptr<const PreparedUpdate> prepared_;
};

}  // namespace Vorn::Update::Core
