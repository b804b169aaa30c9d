#include "Vorn.Update.Core/Maintenance/InstalledComponentMaintenance.h"

#include "Vorn.Update.Core/Transaction/ComponentMap.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

namespace Vorn::Update::Core::InstalledComponentMaintenance {

void PruneObsolete(std::string_view installRoot, const LiveProcessPathSet& liveProcessPaths) {
  const ComponentPointerStore store(installRoot);
  const VersionPruner pruner(installRoot);
  // Both documents are read before anything is deleted: without "previous.json" the
  // versions a rollback would return to are unknown.
  const ComponentMap current = store.Read(store.CurrentPath());
  const ComponentMap previous = store.Read(store.PreviousPath());
  pruner.Prune(current, previous, liveProcessPaths);
}

}  // namespace Vorn::Update::Core::InstalledComponentMaintenance
