#pragma once

#include "Vorn.Update.Core/DataCompatibilityEntry.h"
#include "Vorn.Update.Core/InsertionOrderedMap.h"

namespace Vorn::Update::Core {

// The user-data schema rules of a release.
struct DataCompatibility {
  // Managed user-data file name to its rule, in document order; may be empty.
  IgnoreCaseMap<DataCompatibilityEntry> Files;

  bool operator==(const DataCompatibility&) const = default;
};

}  // namespace Vorn::Update::Core
