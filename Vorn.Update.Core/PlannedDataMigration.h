#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::Update::Core {

// What a release would still have to do to one user-data file.
struct PlannedDataMigration {
  // Spelled as the release spells it.
  std::string FileName;
  // The recorded schema version; 0 when the file has no entry.
  std::int32_t CurrentSchemaVersion = 0;
  std::int32_t TargetSchemaVersion = 0;
  // The release's migration ids not yet applied, in the release's order; may be empty.
  std::vector<std::string> Migrations;

  bool operator==(const PlannedDataMigration&) const = default;
};

}  // namespace Vorn::Update::Core
