/*
 * Runs the launcher's three commands (plain launch, update and launcher replacement) and turns any
 * failure they let escape into a log line, an "error" event and exit code 1. A launch takes the
 * install lease, asks for a cold recovery that may recover interrupted transactions and remove
 * leftover temporaries, retries a deferred launcher replacement, then starts the application with
 * a new token and health path. A replacement runs the replacement, completing the update-session
 * document through the session writer when completion metadata came with the command. Every
 * service comes from the shared LauncherServices object, and logging and reporting swallow their
 * own failures.
 */
#include "Vorn.Launcher/LauncherApplication.h"

#include <variant>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/IProcessRunner.h"
#include "Vorn.Launcher/IUpdateReporter.h"
#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Launcher/InstallStateStore.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/LauncherTemporaries.h"
#include "Vorn.Launcher/RecoveryRequiredStore.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;

namespace {

// The code and message that an "error" event carries for one failure.
struct FailureDescription {
  std::string code;
  std::string message;
};

// Rethrows the stored failure to sort it by type; the pointer must hold an exception, since
// rethrowing a null exception_ptr is undefined behaviour.
FailureDescription Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Vorn::Platform::Exception& e) {
    return {std::string(e.Code()), e.Message()};
  } catch (const std::bad_alloc& e) {
    // bad_alloc derives from std::exception, so it must be caught first or the general handler
    // would take it and report "Exception".
    return {"OutOfMemoryException",
            "Insufficient memory to continue the execution of the program."};
  } catch (const std::exception& e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "An unknown failure occurred."};
  }
}

}  // namespace

// Dispatches on the alternative the command variant holds; each branch returns its own exit code,
// normally 0.
int LauncherApplication::RunAsync(const LauncherCommand& command,
                                  const CancellationToken& cancellation) {
  try {
    return std::visit(Overloaded{
                          [&](const LaunchArguments& arguments) { return RunLaunch(arguments); },
                          [&](const UpdateArguments& arguments) {
                            return RunUpdateAsync(arguments, cancellation);
                          },
                          [&](const ReplaceLauncherArguments& arguments) {
                            return RunReplacementAsync(arguments, cancellation);
                          },
                      },
                      command);
  } catch (...) {
    // A cancellation (only a platform time-out can raise one) ends the same orderly way.
    const FailureDescription failure = Describe(std::current_exception());
    // Only the code goes into the log; the message is reported to the reader of the events.
    TryLog("error", failure.code);
    TryReport(LauncherEvent{.Event = "error", .Code = failure.code, .Message = failure.message});
    return 1;
  }
}

// The lease lives until the function returns, so recovery, the replacement retry and the start all
// run under it; it is released without waiting for the application.
int LauncherApplication::RunLaunch(const LaunchArguments& arguments) {
  const std::string& installRoot = arguments.InstallRoot;
  const UpdateLease lease = services_->LeaseFactory(installRoot);

  // The process list is taken only when it can matter.
  const LiveProcessPathSet live = RecoveryRequiredStore::HasPending(installRoot)
                                      ? services_->LiveProcessPathsProvider()
                                      : NoLiveProcessPaths();
  // Only the marker names the user data of the interrupted update; it is deleted after the
  // callback, so a launch killed in the clean-up does it again.
  const auto recover = [this](const std::string& root, const std::string& userDataRoot) {
    RecoverInterruptedTransactions(root, userDataRoot);
    RemoveLauncherTemporaries(root, userDataRoot);
  };
  const ColdRecoveryResult recovery =
      RecoveryRequiredStore::RecoverColdStart(installRoot, live, *services_->FileSystem, recover);
  // With a candidate of the interrupted update still running, nothing is started and the dedicated
  // code lets the caller tell this case from an ordinary failure.
  if (recovery == ColdRecoveryResult::ProcessRunning) {
    TryReport(LauncherEvent{
        .Event = "error",
        .Code = "recovery-process-running",
        .Message = "A previous update candidate is still running; recovery and relaunch were "
                   "deferred."});
    return 1;
  }

  // Runs after the cold recovery; whatever it hits, short of a cancellation, the application is
  // still started below.
  TryStartDeferredLauncherReplacement(installRoot);

  // The health id is "launch-" and 32 lowercase hex digits from 16 random bytes, 39 characters in
  // all; an id the transaction-id rule refuses fails here as an ArgumentException, before anything
  // starts.
  const std::string token = services_->TokenFactory();
  const std::string healthPath = CreateHealthPath(
      installRoot,
      LauncherArguments::ValidateTransactionId(
          "launch-" + Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::RandomBytes(16))));
  // The directory of the health file must exist before the application is handed that path.
  services_->FileSystem->CreateDirectory(Vorn::Platform::FileSystem::GetDirectoryName(healthPath));
  // No user data root or transaction is passed: a plain launch belongs to no update.
  services_->ProcessRunner->Start(
      BuildCurrentLaunch(installRoot, token, healthPath, std::nullopt, std::nullopt));
  return 0;
}

void LauncherApplication::TryStartDeferredLauncherReplacement(std::string_view installRoot) {
  try {
    if (const auto launch = LauncherReplacement::FindPendingRetryLaunch(
            installRoot, services_->ProcessId, *services_->FileSystem)) {
      services_->ProcessRunner->Start(*launch);
    }
  } catch (const Vorn::Platform::OperationCanceledException&) {
    throw;
  } catch (...) {
    TryLog("launcher-replacement-retry", "cause=" + Describe(std::current_exception()).code);
    TryReport(LauncherEvent{
        .Event = "error",
        .Component = "launcher",
        .Code = "launcher-replacement-retry-deferred",
        .Message = "The application will start; launcher replacement remains deferred."});
  }
}

void LauncherApplication::RecoverInterruptedTransactions(const std::string& installRoot,
                                                         const std::string& userDataRoot) {
  // The engine needs a client to exist; recovery sends no request through it.
  const std::shared_ptr<Vorn::Platform::IHttpClient> client = Vorn::Platform::CreateHttpClient();
  // Built from both roots, because recovery may restore user data as well as installed files.
  const Vorn::Update::Core::UpdateLayout layout(installRoot, userDataRoot);
  // Constructing the transaction is the recovery; nothing else is done with it.
  const Vorn::Update::Core::UpdateTransaction transaction(layout, client);
}

void LauncherApplication::RemoveLauncherTemporaries(std::string_view installRoot,
                                                    std::string_view userDataRoot) noexcept {
  // Only the paths can fail here, and a root that makes no path has no temporaries; each
  // document on its own, so that one bad root leaves the other's clean-up to run.
  try {
    LauncherTemporaries::RemoveLeftovers(UpdateSessionStateWriter::StatePath(userDataRoot),
                                         *services_->FileSystem, services_->Log.get());
  } catch (...) {
    // The failure's kind is logged and the install-state clean-up below still runs.
    TryLog("launcher-temporary", "cause=" + FailureCode(std::current_exception()));
  }
  try {
    // The store is built only for its path; without a log passed to it and with a constructor that
    // touches no file, it does nothing else.
    LauncherTemporaries::RemoveLeftovers(
        InstallStateStore(installRoot, services_->FileSystem).Path(), *services_->FileSystem,
        services_->Log.get());
  } catch (...) {
    TryLog("launcher-temporary", "cause=" + FailureCode(std::current_exception()));
  }
}

int LauncherApplication::RunReplacementAsync(const ReplaceLauncherArguments& arguments,
                                             const CancellationToken& cancellation) {
  // True only when both user data and target version came; the parser refuses one without the
  // other.
  const bool hasMetadata = arguments.UserData && arguments.TargetVersion;
  LauncherReplacement replacement(services_->FileSystem, services_->ProcessRunner,
                                  services_->LauncherPath);
  // Passed to ReplaceAsync, which decides when to call it; it does nothing without metadata or
  // without a real session writer, and calls PrepareCompletion before Complete, both as the
  // replacement's owner.
  const auto complete = [&] {
    if (!hasMetadata || !HasSessionStateWriter()) return;
    services_->SessionStateWriter->PrepareCompletion(*arguments.UserData, *arguments.TargetVersion,
                                                     UpdateCompletionOwner::Replacement,
                                                     arguments.ResumeTransactionId);
    services_->SessionStateWriter->Complete(*arguments.UserData, *arguments.TargetVersion,
                                            UpdateCompletionOwner::Replacement);
  };
  LauncherReplacementResult result;
  try {
    result = replacement.ReplaceAsync(arguments, cancellation, complete);
  } catch (const Vorn::Platform::OperationCanceledException&) {
    throw;
  } catch (...) {
    if (hasMetadata) {
      TryPersistFailure(*arguments.UserData, *arguments.TargetVersion,
                        "launcher-replacement-failed");
    }
    throw;
  }
  // The "healthy" event carries the target version only when the command named one.
  if (hasMetadata) {
    TryReport(LauncherEvent{
        .Event = "healthy", .Version = *arguments.TargetVersion, .Component = "launcher"});
  }
  // A replacement whose clean-up failed still returns 0; the log detail reads, for example,
  // "transaction=<id>;replaced=true;cleanup=deferred", and a second "healthy" event carries the
  // deferred code.
  if (result == LauncherReplacementResult::ReplacedWithCleanupWarning) {
    TryLog("launcher-replacement", "transaction=" + arguments.ResumeTransactionId.Text() +
                                       ";replaced=true;cleanup=deferred");
    TryReport(LauncherEvent{
        .Event = "healthy",
        .Component = "launcher",
        .Code = "replacement-complete-cleanup-deferred",
        .Message = "The installed launcher was replaced; obsolete handoff metadata cleanup was "
                   "deferred."});
  }
  return 0;
}

void LauncherApplication::TryLog(std::string_view eventName, std::string_view detail) noexcept {
  try {
    // With no log installed nothing is written; a throwing log is ignored.
    if (services_->Log) services_->Log->Write(eventName, detail);
  } catch (...) {
  }
}

void LauncherApplication::TryReport(const LauncherEvent& value) noexcept {
  try {
    // With no reporter installed the event is dropped; a throwing reporter is ignored.
    if (services_->Reporter) services_->Reporter->Report(value);
  } catch (...) {
  }
}

std::string LauncherApplication::FailureCode(const std::exception_ptr& failure) {
  return Describe(failure).code;
}

const LiveProcessPathSet& LauncherApplication::NoLiveProcessPaths() {
  // One empty set shared by every caller, built once on first use; the language makes that first
  // initialization thread-safe.
  static const LiveProcessPathSet empty;
  return empty;
}

}  // namespace Vorn::Launcher
