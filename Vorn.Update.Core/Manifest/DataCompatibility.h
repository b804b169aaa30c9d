#pragma once

// The user-data schema: the rules a release declares, the state the application recorded,
// and what a release would still have to do to the files.

#include <cstdint>
#include <string>
#include <vector>

#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"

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

// The user-data schema rules of a release.
struct DataCompatibility {
  // Managed user-data file name to its rule, in document order; may be empty.
  IgnoreCaseMap<DataCompatibilityEntry> Files;

  bool operator==(const DataCompatibility&) const = default;
};

// The recorded schema state of one user-data file, as the application keeps it.
struct UserDataSchemaEntry {
  std::int32_t SchemaVersion = 0;
  // Ids of the migrations already applied to the file.
  std::vector<std::string> Migrations;

  bool operator==(const UserDataSchemaEntry&) const = default;
};

// The recorded schema state of the user data; empty when the application has recorded none.
struct UserDataSchemaState {
  // User-data file name to its entry.
  IgnoreCaseMap<UserDataSchemaEntry> Files;

  bool operator==(const UserDataSchemaState&) const = default;
};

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

struct DataCompatibilityPlan {
  // One entry per file below its target, in ordinal order of the file name.
  std::vector<PlannedDataMigration> Migrations;

  bool operator==(const DataCompatibilityPlan&) const = default;
};

}  // namespace Vorn::Update::Core
