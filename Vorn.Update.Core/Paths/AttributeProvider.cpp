/*
 * Gives the engine's path checks one attribute query that a test can replace. FindAttributes turns
 * only the two not-found failures into an absent result; every other exception passes through.
 */
#include "Vorn.Update.Core/Paths/AttributeProvider.h"

#include "Vorn.Platform/Errors.h"

namespace Vorn::Update::Core {

const AttributeProvider& DefaultAttributeProvider() {
  // A function-local static, so one shared instance is built on first use.
  static const AttributeProvider provider = [](const std::string& path) {
    return Platform::FileSystem::GetAttributes(path);
  };
  return provider;
}

const AttributeProvider& ProviderOrDefault(const AttributeProvider& provider) {
  return provider ? provider : DefaultAttributeProvider();
}

std::optional<Platform::FileSystem::FileAttributes> FindAttributes(
    const AttributeProvider& provider, const std::string& path) {
  try {
    return ProviderOrDefault(provider)(path);
  } catch (const Platform::FileNotFoundException&) {
  } catch (const Platform::DirectoryNotFoundException&) {
  }
  return std::nullopt;
}

}  // namespace Vorn::Update::Core
