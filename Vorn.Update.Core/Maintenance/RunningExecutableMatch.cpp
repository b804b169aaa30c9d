/*
 * Matches live executable paths against a directory by ASCII-case-folded prefix: Normalize keeps
 * only the absolute paths and makes each a full path, and AnyIn trims the directory's trailing
 * slashes, tries it as written, and only when that finds nothing tries its resolved form, if that
 * differs.
 */
#include "Vorn.Update.Core/Maintenance/RunningExecutableMatch.h"

#include <optional>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Update::Core::RunningExecutableMatch {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;

namespace {

bool AnyInLexically(const LiveProcessPathSet& livePaths, std::string_view directory,
                    Extent extent) {
  for (const auto& live : livePaths) {
    if (!Text::StartsWithIgnoreCase(live, directory)) continue;
    // An exact match counts only for DirectoryOrBelow; a longer path counts only when the next
    // character is '/', so "/a/bc" never matches the directory "/a/b".
    if (live.size() == directory.size()) {
      if (extent == Extent::DirectoryOrBelow) return true;
    } else if (live[directory.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

LiveProcessPathSet Normalize(const LiveProcessPathSet& paths) {
  LiveProcessPathSet normalized;
  for (const auto& path : paths) {
    if (FileSystem::IsPathFullyQualified(path)) normalized.insert(FileSystem::GetFullPath(path));
  }
  return normalized;
}

bool AnyIn(const LiveProcessPathSet& normalized, const std::string& directory, Extent extent) {
  std::string_view trimmed = directory;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (AnyInLexically(normalized, trimmed, extent)) return true;
  const std::optional<std::string> resolved = FileSystem::ResolveForComparison(trimmed);
  return resolved && *resolved != trimmed && AnyInLexically(normalized, *resolved, extent);
}

}  // namespace Vorn::Update::Core::RunningExecutableMatch
