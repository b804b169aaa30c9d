#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherEvent.h"
#include "Vorn.Launcher/LauncherServices.h"
#include "Vorn.Launcher/ProcessLaunch.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/IProgressSink.h"

namespace Vorn::Launcher {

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

  explicit LauncherApplication(std::shared_ptr<LauncherServices> services)
      : services_(std::move(services)) {}

  int RunAsync(const LauncherArguments& arguments,
               const Vorn::Platform::CancellationToken& cancellation);

  // Failure paths log and report through these, so a broken log or a closed standard
  // output never changes an exit code.
  void TryLog(std::string_view eventName, std::string_view detail) noexcept;
  void TryReport(const LauncherEvent& value) noexcept;

  static const ProcessPathSet& NoLiveProcessPaths();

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
  // The health file of one start, in the "health" directory of the update area.
  static std::string CreateHealthPath(std::string_view installRoot, std::string_view id);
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
  int Dispatch(const LauncherArguments& arguments,
               const Vorn::Platform::CancellationToken& cancellation);
  int RunUpdateAsync(const UpdateArguments& arguments,
                     const Vorn::Platform::CancellationToken& cancellation);
  int RunReplacementAsync(const ReplaceLauncherArguments& arguments,
                          const Vorn::Platform::CancellationToken& cancellation);

  std::shared_ptr<LauncherServices> services_;
};

}  // namespace Vorn::Launcher
