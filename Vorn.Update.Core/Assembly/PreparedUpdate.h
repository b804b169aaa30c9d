#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/TransactionId.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Update::Core {

class UpdateTransaction;

// What a successful prepare hands back: everything Activate needs, fixed once made. Only
// UpdateTransaction builds one, and a transaction accepts only the very object it built
// (identity, not content), so a stale or foreign value can never activate anything.
class PreparedUpdate final {
 public:
  // Component name to full path; names compare exactly.
  using RootMap = std::map<std::string, std::string>;
  // Component name to the root of its planned version; names compare exactly.
  using ComponentRootMap = std::map<std::string, ComponentRoot>;

  // Only a transaction can make the key, so only a transaction can build the value.
  class ConstructionKey {
    friend class UpdateTransaction;
    ConstructionKey() = default;
  };

  PreparedUpdate(ConstructionKey, Core::TransactionId transactionId, ComponentMap previous,
                 ComponentMap next, UpdatePlan plan, ComponentRootMap componentRoots,
                 RootMap stagedRoots, RootMap targetRoots, std::int64_t downloadBytes,
                 std::int32_t downloadCount);

  PreparedUpdate(const PreparedUpdate&) = delete;
  PreparedUpdate& operator=(const PreparedUpdate&) = delete;

  // 32 lower-case hex digits.
  const Core::TransactionId& TransactionId() const noexcept { return transactionId_; }
  // The map "current.json" named when the transaction was prepared.
  const ComponentMap& Previous() const noexcept { return previous_; }
  // Previous with every planned component's root put in.
  const ComponentMap& Next() const noexcept { return next_; }
  // The transaction's own copy of the plan.
  const UpdatePlan& Plan() const noexcept { return plan_; }
  // For every planned component, the relative root of its version, judged once when the
  // plan was accepted.
  const ComponentRootMap& ComponentRoots() const noexcept { return componentRoots_; }
  // For every planned component, reused ones included: its staged root...
  const RootMap& StagedRoots() const noexcept { return stagedRoots_; }
  // ...and its final version directory under the install root.
  const RootMap& TargetRoots() const noexcept { return targetRoots_; }
  // Size and number of the downloads this transaction fetches itself.
  std::int64_t DownloadBytes() const noexcept { return downloadBytes_; }
  std::int32_t DownloadCount() const noexcept { return downloadCount_; }

 private:
  Core::TransactionId transactionId_;
  ComponentMap previous_;
  ComponentMap next_;
  UpdatePlan plan_;
  ComponentRootMap componentRoots_;
  RootMap stagedRoots_;
  RootMap targetRoots_;
  std::int64_t downloadBytes_ = 0;
  std::int32_t downloadCount_ = 0;
};

}  // namespace Vorn::Update::Core
