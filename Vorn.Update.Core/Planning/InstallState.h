#pragma once

#include <string>
#include <vector>

#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"

namespace Vorn::Update::Core {

// The installed state of one install root.
//
// A state that the scanner made also promises what the planner relies on: Components holds
// exactly the names of the scanned component map, in ordinal order; Files is sorted by Path
// in ordinal order, no two paths are equal without regard to case, and every path begins
// with its component's root and '/'. A state read back from the launcher's records has the
// same shape without those promises.
struct InstallState {
  // The product version the state belongs to.
  std::string ProductVersion;
  // Component name to version (the last segment of the component root).
  IgnoreCaseMap<std::string> Components;
  std::vector<InstalledFile> Files;

  bool operator==(const InstallState&) const = default;
};

}  // namespace Vorn::Update::Core
