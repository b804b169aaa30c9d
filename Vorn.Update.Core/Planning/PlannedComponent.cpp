#include "Vorn.Update.Core/Planning/PlannedComponent.h"

namespace Vorn::Update::Core {

std::string ToString(const PlannedComponent& component) {
  return "PlannedComponent { Name = " + component.Name + ", Version = " + component.Version +
         ", Files = ReleaseFile[], RemovedPaths = string[] }";
}

}  // namespace Vorn::Update::Core
