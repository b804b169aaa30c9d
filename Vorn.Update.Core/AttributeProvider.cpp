/*
 * Supplies the attribute lookup used when a caller gives none: the platform's GetAttributes, built
 * once as a function-local static.
 */
#include "Vorn.Update.Core/AttributeProvider.h"

namespace Vorn::Update::Core {

const AttributeProvider& DefaultAttributeProvider() {
  static const AttributeProvider provider = [](const std::string& path) {
    return Platform::FileSystem::GetAttributes(path);
  };
  return provider;
}

const AttributeProvider& ProviderOrDefault(const AttributeProvider& provider) {
  // A provider that tests false is replaced by that shared default.
  return provider ? provider : DefaultAttributeProvider();
}

}  // namespace Vorn::Update::Core
