#pragma once

#include <string>
#include <vector>

#include "Vorn.Update.Core/ReleaseFile.h"

namespace Vorn::Update::Core {

// One component version that an update assembles.
struct PlannedComponent {
  std::string Name;
  std::string Version;
  // Every file of the component in the release, in ordinal order of Path.
  std::vector<ReleaseFile> Files;
  // Installed files of this component that the release no longer has, in ordinal order.
  std::vector<std::string> RemovedPaths;

  bool operator==(const PlannedComponent&) const = default;
};

}  // namespace Vorn::Update::Core
