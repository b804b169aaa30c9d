/*
 * Deletes unneeded version directories: Prune first checks that both maps belong to installRoot_,
 * collects every root either map names into a case-folded kept set, and normalizes the live paths
 * once. It then walks each component directory's entries and deletes the version-named directories
 * that are not kept, not links and hold no live executable.
 */
#include "Vorn.Update.Core/Maintenance/VersionPruner.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Maintenance/RunningExecutableMatch.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Paths/VersionDirectoryPattern.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;

namespace {

using PathSet = std::set<std::string, Text::LessIgnoreCase>;

// Stands in for a version while a component's own directory is located: the version
// directory's parent is the component directory, and "0.0.0" need not exist.
constexpr std::string_view PlaceholderVersion = "/0.0.0";

}  // namespace

VersionPruner::VersionPruner(std::string_view installRoot)
    : installRoot_(PathConfinement::FullInstallRoot(installRoot)) {}

void VersionPruner::ValidateRoot(const ComponentMap& map) const {
  if (FileSystem::GetFullPath(map.InstallRoot) != installRoot_) {
    throw Platform::InvalidDataException("The component map belongs to another install root.");
  }
}

void VersionPruner::Prune(const ComponentMap& current, const ComponentMap& previous,
                          const LiveProcessPathSet& liveProcessPaths) const {
  ValidateRoot(current);
  ValidateRoot(previous);

  // Full paths compared without ASCII case, so a root spelled in another case still protects its
  // directory.
  PathSet kept;
  for (const ComponentMap* map : {&current, &previous}) {
    for (const auto& [name, root] : map->Components) {
      kept.insert(SafeUpdatePath::ResolveComponentDirectory(installRoot_, root,
                                                            SafeUpdatePath::ProbeLeaf::Prune));
    }
  }

  const LiveProcessPathSet livePaths = RunningExecutableMatch::Normalize(liveProcessPaths);

  // Current names first, then previous names not yet listed; std::find compares exactly.
  std::vector<std::string> names;
  for (const auto& [name, root] : current.Components) names.push_back(name);
  for (const auto& [name, root] : previous.Components) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }

  for (const auto& name : names) {
    SafeUpdatePath::ValidateManifestPath(name);
    // Resolving the name with a placeholder version and taking the parent puts the component
    // directory through the same path and link checks as a real root.
    const std::string componentDirectory =
        FileSystem::GetDirectoryName(SafeUpdatePath::ResolveComponentDirectory(
            installRoot_, name + std::string(PlaceholderVersion),
            SafeUpdatePath::ProbeLeaf::Prune));
    const auto query = FileSystem::QueryAttributes(componentDirectory);
    // A missing component directory, or something other than a directory there, is skipped rather
    // than an error.
    if (query.Status != FileSystem::AttributeStatus::Found || !query.Attributes.IsDirectory()) {
      continue;
    }
    for (const auto& entry : FileSystem::ListDirectory(componentDirectory)) {
      // A link stays a candidate so that it is kept as a link below; files are not versions.
      if (entry.Kind != FileSystem::FileKind::Directory &&
          entry.Kind != FileSystem::FileKind::SymbolicLink) {
        continue;
      }
      if (!VersionDirectoryPattern::IsMatch(entry.Name)) continue;
      const std::string directory =
          FileSystem::GetFullPath(FileSystem::CombinePath(componentDirectory, entry.Name));
      if (kept.contains(directory)) continue;
      // A symbolic link passed the kind filter above only to be caught here, so it is kept and
      // never followed or deleted.
      if (FileSystem::GetAttributes(directory).IsReparsePoint()) continue;
      if (RunningExecutableMatch::AnyIn(livePaths, directory,
                                        RunningExecutableMatch::Extent::DirectoryOrBelow)) {
        continue;
      }
      // A failure here propagates and ends the pruning; what was deleted before it stays deleted.
      UpdateLayout::DeleteOwnedTree(componentDirectory, directory);
    }
  }
}

}  // namespace Vorn::Update::Core
