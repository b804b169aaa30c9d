#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Vorn.Update.Core/Manifest/ComponentFiles.h"
#include "Vorn.Update.Core/Planning/PlannedComponent.h"

namespace Vorn::Update::Core {

// What an update has to do. A plan without components means the installation is up to
// date.
struct UpdatePlan {
  // The release's product version.
  std::string ProductVersion;
  // In planning order; each SHA-256 at most once.
  std::vector<PlannedDownload> Downloads;
  // In ordinal order of the name.
  std::vector<PlannedComponent> Components;
  // The sum of the downloads' sizes.
  std::int64_t DownloadBytes = 0;

  bool operator==(const UpdatePlan&) const = default;
};

}  // namespace Vorn::Update::Core
