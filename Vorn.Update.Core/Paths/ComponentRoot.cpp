/*
 * Builds the relative directory of one component version. The name's length is stored so that
 * Version() can slice after the name and its '/'. Of("app/main", "1.4.0") gives "app/main/1.4.0"
 * with a name length of 8, so Version() returns "1.4.0".
 */
#include "Vorn.Update.Core/Paths/ComponentRoot.h"

#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"

namespace Vorn::Update::Core {

ComponentRoot ComponentRoot::Of(std::string_view name, std::string_view version) {
  SafeUpdatePath::ValidateManifestPath(name);
  SafeUpdatePath::ValidateManifestPath(version);
  std::string root;
  root.reserve(name.size() + 1 + version.size());
  root.append(name).append("/").append(version);
  // The joined check also re-applies the rules to the path as a whole.
  SafeUpdatePath::ValidateManifestPath(root);
  return ComponentRoot(std::move(root), name.size());
}

ComponentRoot ComponentRoot::Parse(std::string_view name, std::optional<std::string_view> root,
                                   std::string_view ownershipFailure) {
  // Validation comes before the dereference on the next line, so an absent root throws here as
  // "not relative".
  SafeUpdatePath::ValidateManifestPath(root);
  SafeUpdatePath::ValidateComponentOwnership(name, *root, ownershipFailure);
  return ComponentRoot(std::string(*root), name.size());
}

}  // namespace Vorn::Update::Core
