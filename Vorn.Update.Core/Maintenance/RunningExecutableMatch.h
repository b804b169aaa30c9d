#pragma once

// Whether a running executable lies in a directory. The kernel reports executables with
// every link resolved while directories are named lexically, so a directory is matched
// as written and, below a linked ancestor, as resolved too. Resolving is sound here only
// because the result is compared, never used to reach the disk.

#include <set>
#include <string>
#include <string_view>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

// Full paths of running executables. A match against them only ever protects a directory,
// so it folds ASCII case: folding can only keep more.
using LiveProcessPathSet = std::set<std::string, Platform::Text::LessIgnoreCase>;

namespace RunningExecutableMatch {

enum class Extent {
  // The directory itself or anything below it.
  DirectoryOrBelow,
  // Only what lies below it.
  BelowDirectory,
};

// The absolute paths of `paths`, each made a full path; a path that is not absolute is left
// out: taken against our working directory it would name something it never was.
LiveProcessPathSet Normalize(const LiveProcessPathSet& paths);

// Whether a path of `normalized` (from Normalize) lies in the full path `directory` to the
// given extent, as written or as resolved.
bool AnyIn(const LiveProcessPathSet& normalized, const std::string& directory, Extent extent);

}  // namespace RunningExecutableMatch

}  // namespace Vorn::Update::Core
