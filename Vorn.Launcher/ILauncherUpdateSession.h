#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/Download/UpdateProgress.h"
#include "Vorn.Update.Core/Paths/TransactionId.h"

namespace Vorn::Launcher {

// What preparing an update found: a release to install, nothing new, or a rejected version.
enum class UpdateCheckState {
  Available = 0,
  UpToDate = 1,
  Rejected = 2,
};

// What the update session's prepare step found.
struct UpdateCheck {
  UpdateCheckState State = UpdateCheckState::UpToDate;
  std::string ProductVersion;
  std::int64_t DownloadBytes = 0;
  std::optional<Vorn::Update::Core::TransactionId> TransactionId;

  bool operator==(const UpdateCheck&) const = default;
};

// A new launcher delivered by an update, as the signed plan names it.
struct LauncherReplacementPlan {
  // The staged executable inside the active "launcher" component version.
  std::string Source;
  // The running launcher's executable, the installed entry point to replace.
  std::string Target;
  Vorn::Update::Core::TransactionId TransactionId;
  std::string Sha256;

  bool operator==(const LauncherReplacementPlan&) const = default;
};

class ILauncherUpdateSession {
 public:
  virtual ~ILauncherUpdateSession() = default;
  virtual UpdateCheck PrepareAsync(
      Vorn::Update::Core::IProgressSink<Vorn::Update::Core::UpdateProgress>& progress,
      Vorn::Update::Core::IProgressSink<std::string>& status,
      const Vorn::Platform::CancellationToken& cancellation) = 0;
  virtual void Activate() = 0;
  virtual void Commit() = 0;
  virtual void FinalizeInstallStateAsync(const Vorn::Platform::CancellationToken& cancellation) = 0;
  virtual void Rollback() = 0;
  virtual void Reject(std::string_view productVersion) = 0;
  virtual std::optional<LauncherReplacementPlan> GetLauncherReplacement(
      std::string_view currentLauncherPath) = 0;
};

}  // namespace Vorn::Launcher
