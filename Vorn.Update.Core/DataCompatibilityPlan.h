#pragma once

#include <vector>

#include "Vorn.Update.Core/PlannedDataMigration.h"

namespace Vorn::Update::Core {

struct DataCompatibilityPlan {
  // One entry per file below its target, in ordinal order of the file name.
  std::vector<PlannedDataMigration> Migrations;

  bool operator==(const DataCompatibilityPlan&) const = default;
};

}  // namespace Vorn::Update::Core
