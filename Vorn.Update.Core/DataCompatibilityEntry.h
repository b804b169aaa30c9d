#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::Update::Core {

// A release's schema rule for one user-data file.
struct DataCompatibilityEntry {
  // Lowest local schema version the release can work with; at least 0.
  std::int32_t MinimumSchemaVersion = 0;
  // Highest such version; at least the minimum.
  std::int32_t MaximumSchemaVersion = 0;
  // The version the release brings the file to; between minimum and maximum.
  std::int32_t TargetSchemaVersion = 0;
  // Ids of the migrations leading to the target, in document order; none blank, none twice.
  std::vector<std::string> Migrations;

  bool operator==(const DataCompatibilityEntry&) const = default;
};

}  // namespace Vorn::Update::Core
