// What the update command does when it can no longer simply stop: a failure once activation
// has begun (clean up, roll back, reject), and a failure after the commit (keep the new
// version, record what was left undone).

#include <string>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherProcess.h"
#include "Vorn.Launcher/ILauncherUpdateSession.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;

namespace {

constexpr std::string_view kRestoredMessage =
    "The update failed and the previous component map was restored.";
constexpr std::string_view kCandidateRunningMessage =
    "The update candidate is still running; rollback was deferred to protect user data.";
constexpr std::string_view kRecoveryRequiredMessage =
    "The update failed and automatic recovery is required before the previous app can start.";

std::string Join(const std::vector<std::string>& causes) {
  std::string joined;
  for (const auto& cause : causes) {
    if (!joined.empty()) joined += ',';
    joined += cause;
  }
  return joined;
}

// A candidate whose state cannot be told is taken as running: rolling back under a live
// application would restore user data while it still writes to it.
bool HasExitedOrUnknown(ILauncherProcess& candidate) noexcept {
  try {
    return candidate.HasExited();
  } catch (...) {
    return false;
  }
}

// Kills the candidate's tree and waits for its exit, for at most `timeout`. A wait that runs
// out is a TimeoutException (the kill has been sent; the cleanup goes on with whatever the
// process reports).
void Terminate(ILauncherProcess& candidate, std::chrono::steady_clock::duration timeout) {
  if (candidate.HasExited()) return;
  const CancellationToken bounded = CancellationToken::None().WithTimeout(timeout);
  try {
    candidate.TerminateAsync(bounded);
  } catch (const Vorn::Platform::OperationCanceledException&) {
    if (!bounded.IsDeadlinePassed()) throw;
    throw Vorn::Platform::TimeoutException("The operation has timed out.");
  }
}

}  // namespace

LauncherApplication::LauncherHealthException::LauncherHealthException(HealthResult result)
    : Exception("The updated Vorn process failed health supervision: " +
                std::string(HealthResultName(result)) + "."),
      result_(result) {}

bool LauncherApplication::HasSessionStateWriter() const {
  return services_->SessionStateWriter && services_->SessionStateWriter->WritesSessions();
}

int LauncherApplication::CleanupFailedActivationAsync(const UpdateArguments& arguments,
                                                      const TransactionId& transactionId,
                                                      std::string_view version,
                                                      ILauncherUpdateSession& session,
                                                      ILauncherProcess* candidate,
                                                      const std::exception_ptr& failure) {
  const std::string& installRoot = arguments.InstallRoot;
  std::vector<std::string> causes{"activation:" + FailureCode(failure)};

  bool ended = true;
  if (candidate != nullptr) {
    try {
      Terminate(*candidate, services_->CandidateTerminationTimeout);
      ended = HasExitedOrUnknown(*candidate);
      if (!ended) causes.emplace_back("termination:unconfirmed");
    } catch (...) {
      causes.push_back("termination:" + FailureCode(std::current_exception()));
      ended = HasExitedOrUnknown(*candidate);
    }
  }

  // Never under a running candidate: it may still be writing the user data a rollback
  // restores.
  bool rolledBack = false;
  if (ended) {
    try {
      session.Rollback();
      rolledBack = true;
    } catch (...) {
      causes.push_back("rollback:" + FailureCode(std::current_exception()));
    }
  }

  try {
    session.Reject(version);
  } catch (...) {
    causes.push_back("rejection:" + FailureCode(std::current_exception()));
  }

  if (ended && rolledBack) {
    // The rollback put the old launcher back, so an authorization written before the commit
    // names a source that is no longer active. Deleted before the marker: a launcher killed
    // between the two leaves the marker, whose cold recovery deletes it then.
    try {
      services_->FileSystem->DeleteFile(
          LauncherReplacement::GetAuthorizationPath(installRoot, transactionId));
    } catch (...) {
      TryLog("launcher-replacement",
             "transaction=" + transactionId.Text() +
                 ";authorization=kept;cause=" + FailureCode(std::current_exception()));
    }
    // The marker written before activation has done its job; left in place it would send the
    // next launch into a recovery of a transaction that is already rolled back.
    try {
      RecoveryRequiredStore::Delete(installRoot, transactionId, *services_->FileSystem);
    } catch (...) {
      causes.push_back("recovery-state:" + FailureCode(std::current_exception()));
    }
    try {
      const std::string token = services_->TokenFactory();
      const std::string healthPath = CreateHealthPath(
          installRoot,
          LauncherArguments::ValidateTransactionId(transactionId.Text() + "-rollback"));
      services_->FileSystem->CreateDirectory(
          Vorn::Platform::FileSystem::GetDirectoryName(healthPath));
      services_->ProcessRunner->Start(
          BuildCurrentLaunch(installRoot, token, healthPath, arguments.UserData, std::nullopt));
    } catch (...) {
      causes.push_back("fallback:" + FailureCode(std::current_exception()));
    }
  } else {
    // Replaces the marker written before activation (same transaction, same file) with one
    // that records why recovery is needed.
    try {
      RecoveryRequiredStore::Write(installRoot, arguments.UserData, transactionId, version, causes,
                                   *services_->FileSystem);
    } catch (...) {
      causes.push_back("recovery-state:" + FailureCode(std::current_exception()));
    }
  }

  std::string code;
  if (!ended) {
    code = "candidate-termination-recovery-required";
  } else if (!rolledBack) {
    code = "rollback-recovery-required";
  } else if (causes.size() > 1) {
    code = "activation-cleanup-incomplete";
  } else {
    code = "activation-failed";
  }
  TryPersistFailure(arguments.UserData, version, code);
  TryLog("rollback", "version=" + std::string(version) + ";cleanup=" + Join(causes));
  const std::string_view message = ended && rolledBack ? kRestoredMessage
                                   : !ended            ? kCandidateRunningMessage
                                                       : kRecoveryRequiredMessage;
  TryReport(LauncherEvent{.Event = "error",
                          .Version = std::string(version),
                          .Code = code,
                          .Message = std::string(message)});
  return 1;
}

int LauncherApplication::FailCommittedUpdate(const UpdateArguments& arguments,
                                             const TransactionId* settledMarker,
                                             SessionRecord record, std::string_view version,
                                             std::string_view code, std::string_view message,
                                             const std::exception_ptr& failure) {
  TryLog("post-commit", "version=" + std::string(version) + ";code=" + std::string(code) +
                            ";cause=" + FailureCode(failure));
  if (record == SessionRecord::Failure) TryPersistFailure(arguments.UserData, version, code);
  // Only now: a launcher killed in the write above leaves a temporary of the document that
  // the recovery this marker triggers removes.
  if (settledMarker != nullptr) TryDeleteRecoveryMarker(arguments.InstallRoot, *settledMarker);
  TryReport(LauncherEvent{.Event = "error",
                          .Version = std::string(version),
                          .Code = std::string(code),
                          .Message = std::string(message)});
  return 1;
}

void LauncherApplication::TryDeleteRecoveryMarker(std::string_view installRoot,
                                                  const TransactionId& transactionId) noexcept {
  try {
    RecoveryRequiredStore::Delete(installRoot, transactionId, *services_->FileSystem);
  } catch (...) {
    TryLog("recovery-required", "cause=" + FailureCode(std::current_exception()));
  }
}

void LauncherApplication::TryPersistFailure(std::string_view userDataRoot, std::string_view version,
                                            std::string_view code) noexcept {
  try {
    if (!HasSessionStateWriter()) return;
    services_->SessionStateWriter->Fail(userDataRoot, version, code);
  } catch (...) {
    TryLog("update-session", "version=" + std::string(version) + ";code=" + std::string(code) +
                                 ";cause=" + FailureCode(std::current_exception()));
  }
}

}  // namespace Vorn::Launcher
