#pragma once

#include <string>
#include <vector>

#include "Vorn.Update.Core/Manifest/ComponentFiles.h"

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

// The component's printed form, which failure messages embed:
// "PlannedComponent { Name = app/main, Version = 1.4.0, Files = ReleaseFile[], RemovedPaths =
// string[] }". The lists print as a fixed text naming their kind, never their elements,
// so that a message stays one short line whatever the component holds.
std::string ToString(const PlannedComponent& component);

}  // namespace Vorn::Update::Core
