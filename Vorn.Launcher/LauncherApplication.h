#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Launcher/IHealthSupervisor.h"
#include "Vorn.Launcher/ILauncherUpdateSession.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherEvent.h"
#include "Vorn.Launcher/LauncherServices.h"
#include "Vorn.Launcher/ProcessLaunch.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Download/UpdateProgress.h"

namespace Vorn::Launcher {

class ILauncherProcess;

// Runs the one command of a process and turns every failure the command does not
// handle itself into a log line, an "error" event and exit code 1.
class LauncherApplication {
 public:
  static constexpr std::chrono::seconds HealthTimeout{30};

  // Hands each report straight to its callback, on the reporting flow.
  template <typename T>
  class InlineProgress final : public Vorn::Update::Core::IProgressSink<T> {
   public:
    explicit InlineProgress(std::function<void(const T&)> callback)
        : callback_(std::move(callback)) {}
    void Report(const T& value) override { callback_(value); }

   private:
    std::function<void(const T&)> callback_;
  };

  // The updated application did not prove its health: it exited first, or time ran out.
  class LauncherHealthException : public Vorn::Platform::Exception {
   public:
    explicit LauncherHealthException(HealthResult result);
    std::string_view Code() const noexcept override { return "LauncherHealthException"; }
    HealthResult Result() const noexcept { return result_; }

   private:
    HealthResult result_;
  };

  explicit LauncherApplication(std::shared_ptr<LauncherServices> services)
      : services_(std::move(services)) {}

  int RunAsync(const LauncherCommand& command,
               const Vorn::Platform::CancellationToken& cancellation);

  // Failure paths log and report through these, so a broken log or a closed standard
  // output never changes an exit code.
  void TryLog(std::string_view eventName, std::string_view detail) noexcept;
  void TryReport(const LauncherEvent& value) noexcept;

  static const LiveProcessPathSet& NoLiveProcessPaths();

  // The short name of a failure's kind, as events and log details carry it.
  static std::string FailureCode(const std::exception_ptr& failure);

  // After a failure between the start of activation and the commit: ends the candidate,
  // rolls back, rejects the version, then starts the previous application or leaves a
  // recovery-required marker. Never throws; always 1. `candidate` is null when none was
  // started.
  int CleanupFailedActivationAsync(const UpdateArguments& arguments,
                                   const TransactionId& transactionId, std::string_view version,
                                   ILauncherUpdateSession& session, ILauncherProcess* candidate,
                                   const std::exception_ptr& failure);
  // What a failure past the commit does to the update-session document.
  enum class SessionRecord {
    // Moved to "error" with the failure's code.
    Failure,
    // Left bound to the replacement, which completes it once a later launch has started it
    // again: an "error" there would refuse that completion at every retry.
    LeftToReplacement,
  };
  // After a failure past the commit: the new version stays active; the failure is logged,
  // recorded in the update-session document as `record` says, the recovery marker of
  // `settledMarker` deleted (as TryDeleteRecoveryMarker; none when it is null, for a
  // hand-off that the next launch must still settle) and the failure reported. Never throws;
  // always 1.
  int FailCommittedUpdate(const UpdateArguments& arguments, const TransactionId* settledMarker,
                          SessionRecord record, std::string_view version, std::string_view code,
                          std::string_view message, const std::exception_ptr& failure);
  // Deletes the recovery marker of a committed transaction; a failure is only logged
  // ("recovery-required"), since the marker then merely sends the next launch into a
  // recovery with nothing left to undo.
  void TryDeleteRecoveryMarker(std::string_view installRoot,
                               const TransactionId& transactionId) noexcept;
  // Removes the temporaries that a killed launcher's writes of the update-session document
  // in `userDataRoot` and of the install state of `installRoot` left (LauncherTemporaries);
  // failures are only logged.
  void RemoveLauncherTemporaries(std::string_view installRoot,
                                 std::string_view userDataRoot) noexcept;
  // Moves the update-session document to "error" with the code; a failure is only logged.
  void TryPersistFailure(std::string_view userDataRoot, std::string_view version,
                         std::string_view code) noexcept;

  // The start of the application from the components that "current.json" names: the
  // runtime's "electron.exe" with the application directory, the launch token, the health
  // file and, after an update, the transaction; the component directories in the
  // environment.
  static ProcessLaunch BuildCurrentLaunch(std::string_view installRoot, std::string_view token,
                                          std::string_view healthPath,
                                          std::optional<std::string_view> userDataRoot,
                                          std::optional<std::string_view> transactionId);
  // "Vorn" in the user's roaming application-data folder.
  static std::string ResolveDefaultUserDataRoot();
  // The health file of one start, in the "health" directory of the update area, named by an
  // id that holds to the transaction-id rule.
  static std::string CreateHealthPath(std::string_view installRoot, const TransactionId& id);
  // The environment-variable spelling of a component name.
  static std::string EncodeComponentName(std::string_view name);

  LauncherServices& Services() { return *services_; }

  // The plain launch: under the lease, a cold recovery when a marker is pending, the retry
  // of a deferred launcher replacement, then the start of the application; 0 once it has
  // started, without supervising it.
  int RunLaunch(const LaunchArguments& arguments);
  // Starts a pending replacement of the installed launcher. A replacement must never keep
  // the application from starting, so every failure but a cancellation is only logged and
  // reported.
  void TryStartDeferredLauncherReplacement(std::string_view installRoot);
  // Brings every interrupted transaction of the install root to an end, restoring user data
  // under `userDataRoot` where a journal shows a backup; failures propagate.
  static void RecoverInterruptedTransactions(const std::string& installRoot,
                                             const std::string& userDataRoot);

 private:
  int RunUpdateAsync(const UpdateArguments& arguments,
                     const Vorn::Platform::CancellationToken& cancellation);
  int RunUpdateUnderLeaseAsync(const UpdateArguments& arguments,
                               const Vorn::Platform::CancellationToken& cancellation);
  // After the commit of an update that delivered a new launcher: the install state
  // finalized, then the hand-off to the new launcher, authorized after its health check and
  // before the commit.
  int HandOverToNewLauncher(const UpdateArguments& arguments, std::string_view version,
                            ILauncherUpdateSession& session, const LauncherReplacementPlan& plan);
  // Whether a real update-session writer is installed: with the null one the flow makes
  // no call at all.
  bool HasSessionStateWriter() const;
  int RunReplacementAsync(const ReplaceLauncherArguments& arguments,
                          const Vorn::Platform::CancellationToken& cancellation);

  std::shared_ptr<LauncherServices> services_;
};

}  // namespace Vorn::Launcher
