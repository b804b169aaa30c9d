#pragma once

#include <string>
#include <string_view>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Update::Core {

// An active component version is the one a release brings but no longer matches it. The
// system never repairs an active version in place, so the update stops here and the
// installation keeps running as it is.
class ComponentRepairRequiredException : public Vorn::Platform::IOException {
 public:
  ComponentRepairRequiredException(std::string_view component, std::string_view version);
  std::string_view Code() const noexcept override { return "ComponentRepairRequiredException"; }
};

}  // namespace Vorn::Update::Core
