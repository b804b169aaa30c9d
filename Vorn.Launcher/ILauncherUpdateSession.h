#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Launcher/LauncherReplacementPlan.h"
#include "Vorn.Launcher/UpdateCheck.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/UpdateProgress.h"

namespace Vorn::Launcher {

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
