/*
 * Defines the constructor of the fixed value a successful prepare returns: each by-value argument
 * is moved into its member, so a caller that moves the maps and plan in pays for no copies. Only
 * code able to make a ConstructionKey, that is UpdateTransaction, can reach it.
 */
#include "Vorn.Update.Core/Assembly/PreparedUpdate.h"

#include <utility>

namespace Vorn::Update::Core {

// Nothing here checks that the roots or counts agree with the plan; they are kept as given.
PreparedUpdate::PreparedUpdate(ConstructionKey, Core::TransactionId transactionId,
                               ComponentMap previous, ComponentMap next, UpdatePlan plan,
                               ComponentRootMap componentRoots, RootMap stagedRoots,
                               RootMap targetRoots, std::int64_t downloadBytes,
                               std::int32_t downloadCount)
    : transactionId_(std::move(transactionId)),
      previous_(std::move(previous)),
      next_(std::move(next)),
      plan_(std::move(plan)),
      componentRoots_(std::move(componentRoots)),
      stagedRoots_(std::move(stagedRoots)),
      targetRoots_(std::move(targetRoots)),
      downloadBytes_(downloadBytes),
      downloadCount_(downloadCount) {}

}  // namespace Vorn::Update::Core
