#pragma once

// Deletes the component version directories that are no longer needed: those that neither
// the current nor the previous map names and from which no running executable was started.
// The previous set is always kept, so that a rollback can return to it.

#include <set>
#include <string>
#include <string_view>

#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Maintenance/RunningExecutableMatch.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Update::Core {

class VersionPruner {
 public:
  // Keeps the install root as PathConfinement::FullInstallRoot gives it. Touches nothing on
  // disk.
  explicit VersionPruner(std::string_view installRoot);

  const std::string& InstallRoot() const noexcept { return installRoot_; }

  // For every component that either map names (the current names first, then the new
  // names of the previous map), deletes each directory directly inside the component's
  // directory unless
  //   - its name is not a version name (VersionDirectoryPattern),
  //   - a root of either map names it (compared without regard to ASCII case),
  //   - it is a symbolic link (kept, never followed),
  //   - a live path lies in it, matched against the directory as written and, because the
  //     kernel reports executables with every link resolved, as resolved too; live paths
  //     that are not absolute protect nothing.
  // Both maps must belong to this install root; every name and root passes the path rules
  // and the link checks of the component paths; a deleted tree must hold no link. A
  // failure ends the pruning, and what was deleted before it stays deleted. Files directly
  // in a component directory, missing component directories and components that neither
  // map names are left alone.
  void Prune(const ComponentMap& current, const ComponentMap& previous,
             const LiveProcessPathSet& liveProcessPaths) const;

  // The map's install root, made a full path, must equal InstallRoot exactly, else "The
  // component map belongs to another install root.": on a case-sensitive file system a
  // root differing in case is another tree.
  void ValidateRoot(const ComponentMap& map) const;

 private:
  std::string installRoot_;
};

}  // namespace Vorn::Update::Core
