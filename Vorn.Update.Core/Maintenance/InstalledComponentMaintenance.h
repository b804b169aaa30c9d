#pragma once

#include <string_view>

#include "Vorn.Update.Core/Maintenance/VersionPruner.h"

// Upkeep of an installation outside any transaction.
namespace Vorn::Update::Core::InstalledComponentMaintenance {

// Reads "current.json" and "previous.json" of the install root and prunes every version
// directory that neither names and from which none of `liveProcessPaths` runs (see
// VersionPruner::Prune). A blank install root is an ArgumentException "The install root is
// required." naming "installRoot"; a missing pointer document fails as its read does (a
// FileNotFoundException) before anything is deleted.
void PruneObsolete(std::string_view installRoot, const LiveProcessPathSet& liveProcessPaths);

}  // namespace Vorn::Update::Core::InstalledComponentMaintenance
