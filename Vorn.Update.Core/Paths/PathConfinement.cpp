/*
 * Supplies the confinement test, the prefix walk and the reparse-point probe that the path rules
 * build on. Each function is stateless, and each caller words its own errors.
 */
#include "Vorn.Update.Core/Paths/PathConfinement.h"

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::PathConfinement {

namespace FileSystem = Platform::FileSystem;

// Take parent "/opt/vorn/" and child "/opt/vorn/app". The parent is trimmed to "/opt/vorn" (9
// characters), the child's 13 characters exceed 10, and child[9] is '/', so the result is true.
// For "/opt/vornx" the character at child[9] is 'x', so the result is false.
bool IsStrictlyInside(std::string_view parent, std::string_view child) noexcept {
  if (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // parent + '/', without building it.
  return child.size() > parent.size() + 1 && child.substr(0, parent.size()) == parent &&
         child[parent.size()] == '/';
}

std::string_view WithoutTrailingSeparator(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string FullInstallRoot(std::string_view installRoot) {
  if (Platform::Text::IsNullOrWhiteSpace(installRoot)) {
    throw Platform::ArgumentException("The install root is required.", "installRoot");
  }
  return FileSystem::GetFullPath(installRoot);
}

std::string FullUserDataRoot(std::string_view userDataRoot) {
  if (Platform::Text::IsNullOrWhiteSpace(userDataRoot)) {
    throw Platform::ArgumentException("The user-data root is required.", "userDataRoot");
  }
  return FileSystem::GetFullPath(userDataRoot);
}

void ForEachPrefix(std::string_view root, std::span<const std::string> segments,
                   const std::function<void(const std::string& path)>& visit) {
  std::string running(root);
  // The root itself is visited too, so a link at the root is caught as well.
  visit(running);
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    running = FileSystem::CombinePath(running, segment);
    visit(running);
  }
}

bool IsExistingReparsePoint(const std::string& path, const AttributeProvider& provider) {
  // Trailing separators are stripped so that a link is inspected itself rather than its target.
  const auto found = FindAttributes(provider, std::string(WithoutTrailingSeparator(path)));
  return found && found->IsReparsePoint();
}

}  // namespace Vorn::Update::Core::PathConfinement
