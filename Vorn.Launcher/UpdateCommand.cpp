// The "update" command: from the lease to a healthy new application, a rollback, or the
// hand-off to a new launcher.

#include <memory>
#include <optional>
#include <string>

#include "Vorn.Launcher/IHealthSupervisor.h"
#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/ILauncherUpdateSession.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Launcher/UpdateAlreadyRunningException.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;
using Vorn::Update::Core::UpdateProgress;

namespace {

// Releases a process handle when the flow ends, on every path. The process itself runs on.
template <typename Pointer>
struct DisposeOnExit {
  const Pointer& process;
  ~DisposeOnExit() {
    if (process) process->Dispose();
  }
};

constexpr std::string_view kFinalizationFailedCode = "install-state-finalization-failed";
constexpr std::string_view kFinalizationFailedMessage =
    "The updated components are active, but local install metadata finalization failed.";

}  // namespace

int LauncherApplication::RunUpdateAsync(const UpdateArguments& arguments,
                                        const CancellationToken& cancellation) {
  UpdateLease lease;
  try {
    lease = services_->LeaseFactory(arguments.InstallRoot);
  } catch (const UpdateAlreadyRunningException& busy) {
    TryLog("update-lock", "busy");
    TryReport(LauncherEvent{.Event = "error",
                            .Version = arguments.CurrentVersion,
                            .Code = "update-in-progress",
                            .Message = busy.Message()});
    return 1;
  }
  // Held until the flow ends, also after a hand-off: the new launcher waits for this
  // process to exit anyway.
  return RunUpdateUnderLeaseAsync(arguments, cancellation);
}

int LauncherApplication::RunUpdateUnderLeaseAsync(const UpdateArguments& arguments,
                                                  const CancellationToken& cancellation) {
  const std::string& installRoot = arguments.InstallRoot;
  if (RecoveryRequiredStore::HasPending(installRoot)) {
    TryReport(
        LauncherEvent{.Event = "error",
                      .Version = arguments.CurrentVersion,
                      .Code = "recovery-required",
                      .Message = "A cold recovery must complete before another update can start."});
    return 1;
  }
  RemoveLauncherTemporaries(installRoot, arguments.UserData);

  const std::shared_ptr<ITrackedProcess> application =
      services_->ProcessRunner->Track(arguments.WaitPid);
  // Declared before the candidate's guard, so the candidate is released first.
  const DisposeOnExit<std::shared_ptr<ITrackedProcess>> releaseApplication{application};

  TryReport(LauncherEvent{.Event = "checking"});
  const std::unique_ptr<ILauncherUpdateSession> session =
      services_->UpdateSessionFactory(arguments);

  InlineProgress<UpdateProgress> progress([this](const UpdateProgress& value) {
    if (value.Phase == "assembling") {
      TryReport(
          LauncherEvent{.Event = "preparing", .Version = value.Version, .Component = value.Path});
    } else {
      TryReport(LauncherEvent{.Event = "progress",
                              .Version = value.Version,
                              .Component = value.Path,
                              .BytesCompleted = value.BytesCompleted,
                              .BytesTotal = value.BytesTotal});
    }
  });
  InlineProgress<std::string> status([this](const std::string& text) {
    if (text == "verifying-signature") TryReport(LauncherEvent{.Event = "verifying-signature"});
  });
  const UpdateCheck check = session->PrepareAsync(progress, status, cancellation);
  const std::string& version = check.ProductVersion;

  if (check.State == UpdateCheckState::UpToDate) {
    TryReport(LauncherEvent{.Event = "up-to-date", .Version = version});
    return 0;
  }
  if (check.State == UpdateCheckState::Rejected) {
    TryReport(
        LauncherEvent{.Event = "error",
                      .Version = version,
                      .Code = "version-rejected",
                      .Message = "This version was rejected after a failed local activation."});
    return 1;
  }
  if (!check.TransactionId) {
    throw Vorn::Platform::InvalidDataException("The prepared update has no transaction ID.");
  }
  const TransactionId& transactionId = *check.TransactionId;

  TryReport(
      LauncherEvent{.Event = "available", .Version = version, .BytesTotal = check.DownloadBytes});
  TryReport(LauncherEvent{.Event = "ready-to-restart", .Version = version});
  // The application quits on "ready-to-restart"; nothing may be switched under it.
  application->WaitForExitAsync(cancellation);

  const std::string healthPath = CreateHealthPath(installRoot, transactionId);
  const std::string token = services_->TokenFactory();
  services_->FileSystem->CreateDirectory(Vorn::Platform::FileSystem::GetDirectoryName(healthPath));
  if (services_->FileSystem->FileExists(healthPath)) services_->FileSystem->DeleteFile(healthPath);

  // From the first change of activation until the outcome is settled, a launcher killed or
  // cut off by a power loss would otherwise leave nothing that stops the next launch from
  // starting the uncommitted candidate. The marker makes that launch recover first. It is
  // written before anything changes: a failure here ends the run with the journal as the
  // prepare step left it.
  RecoveryRequiredStore::Write(installRoot, arguments.UserData, transactionId, version,
                               {"activation:interrupted"}, *services_->FileSystem);

  bool activationStarted = false;
  bool committed = false;
  std::unique_ptr<ILauncherProcess> candidate;
  const DisposeOnExit<std::unique_ptr<ILauncherProcess>> releaseCandidate{candidate};
  std::optional<LauncherReplacementPlan> plan;
  try {
    TryReport(LauncherEvent{.Event = "activating", .Version = version});
    activationStarted = true;
    session->Activate();
    TryReport(LauncherEvent{.Event = "restarting", .Version = version});
    candidate = services_->ProcessRunner->Start(BuildCurrentLaunch(
        installRoot, token, healthPath, arguments.UserData, transactionId.Text()));
    TryReport(LauncherEvent{.Event = "health-checking", .Version = version});
    const HealthResult health = services_->HealthSupervisor->WaitAsync(
        *candidate, healthPath, token, HealthTimeout, cancellation);
    if (health != HealthResult::Healthy) throw LauncherHealthException(health);

    plan = session->GetLauncherReplacement(services_->LauncherPath);
    if (plan && plan->TransactionId != transactionId) {
      throw Vorn::Platform::InvalidDataException(
          "The launcher replacement does not belong to the prepared update transaction.");
    }
    // Written before the commit, so that a launcher killed anywhere after it leaves a
    // hand-off that the next launch's cold recovery finds and settles; "current.json" names
    // the new launcher since the activation, and a staged launcher that fails its checks here
    // is rolled back with the rest.
    if (plan) {
      LauncherReplacement::Authorize(installRoot, plan->Source, plan->Target, plan->TransactionId,
                                     plan->Sha256, *services_->FileSystem, arguments.UserData,
                                     version);
    }
    if (HasSessionStateWriter()) {
      services_->SessionStateWriter->PrepareCompletion(
          arguments.UserData, version,
          plan ? UpdateCompletionOwner::Replacement : UpdateCompletionOwner::Launcher,
          transactionId);
    }
    session->Commit();
    committed = true;
  } catch (...) {
    if (!activationStarted || committed) throw;
    return CleanupFailedActivationAsync(arguments, transactionId, version, *session,
                                        candidate.get(), std::current_exception());
  }

  if (plan) return HandOverToNewLauncher(arguments, version, *session, *plan);

  // Deleted only once committed: before that, a failed delete would have to be a rollback.
  // And only after the last write below, or the failure's: a launcher killed inside the
  // install state's or the session's write leaves a temporary of that document, which only
  // the recovery this marker triggers removes.
  try {
    session->FinalizeInstallStateAsync(CancellationToken::None());
  } catch (...) {
    return FailCommittedUpdate(arguments, &transactionId, SessionRecord::Failure, version,
                               kFinalizationFailedCode, kFinalizationFailedMessage,
                               std::current_exception());
  }

  if (HasSessionStateWriter()) {
    try {
      services_->SessionStateWriter->Complete(arguments.UserData, version,
                                              UpdateCompletionOwner::Launcher);
    } catch (...) {
      return FailCommittedUpdate(arguments, &transactionId, SessionRecord::Failure, version,
                                 "completion-persistence-failed",
                                 "The updated components are active, but durable update "
                                 "completion could not be recorded.",
                                 std::current_exception());
    }
  }
  TryDeleteRecoveryMarker(installRoot, transactionId);
  TryReport(LauncherEvent{.Event = "healthy", .Version = version});
  return 0;
}

// The recovery marker written before activation stays until the hand-off is settled: the new
// launcher started, or a retry marker written. A launcher killed before that leaves the marker,
// and the next launch's cold recovery turns the authorization into a retry marker.
int LauncherApplication::HandOverToNewLauncher(const UpdateArguments& arguments,
                                               std::string_view version,
                                               ILauncherUpdateSession& session,
                                               const LauncherReplacementPlan& plan) {
  const std::string& installRoot = arguments.InstallRoot;
  // The entry point is still the old launcher: the next launch must start the replacement,
  // which completes the session it is still bound to. Once a retry marker says so, the
  // recovery marker goes; without one it stays, and the next launch's cold recovery writes
  // the retry marker instead.
  const auto deferred = [&](std::string_view code, std::string_view message,
                            const std::exception_ptr& failure) {
    bool marked = false;
    try {
      LauncherReplacement::MarkRetry(installRoot, plan.TransactionId, FailureCode(failure),
                                     *services_->FileSystem);
      marked = true;
    } catch (...) {
      TryLog("launcher-replacement-retry", "cause=" + FailureCode(std::current_exception()));
    }
    return FailCommittedUpdate(arguments, marked ? &plan.TransactionId : nullptr,
                               SessionRecord::LeftToReplacement, version, code, message, failure);
  };

  try {
    session.FinalizeInstallStateAsync(CancellationToken::None());
  } catch (...) {
    return deferred(kFinalizationFailedCode, kFinalizationFailedMessage, std::current_exception());
  }
  try {
    // The authorization was written before the commit. The new launcher waits for this
    // process to exit before it replaces the entry point, then completes the session and
    // reports the outcome itself.
    services_->ProcessRunner->Start(
        ProcessLaunch{plan.Source,
                      {"replace-launcher", "--target", plan.Target, "--wait-pid",
                       Vorn::Platform::Text::ToDecimal(services_->ProcessId), "--resume",
                       plan.TransactionId.Text(), "--user-data", arguments.UserData,
                       "--target-version", std::string(version)},
                      {}});
  } catch (const Vorn::Platform::OperationCanceledException&) {
    throw;
  } catch (...) {
    return deferred("launcher-replacement-failed",
                    "The updated components are active, but launcher replacement failed.",
                    std::current_exception());
  }
  TryDeleteRecoveryMarker(installRoot, plan.TransactionId);
  return 0;
}

}  // namespace Vorn::Launcher
