/*
 * Builds the exception's message from the component name and version, each quoted, and hands that
 * text to IOException, which is what callers see.
 */
#include "Vorn.Update.Core/Planning/ComponentRepairRequiredException.h"

namespace Vorn::Update::Core {

ComponentRepairRequiredException::ComponentRepairRequiredException(std::string_view component,
                                                                   std::string_view version)
    : IOException("The active '" + std::string(component) + "' component version '" +
                  std::string(version) + "' is incomplete or modified and requires repair.") {}

}  // namespace Vorn::Update::Core
