#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::Update::Core {

// The recorded schema state of one user-data file, as the application keeps it.
struct UserDataSchemaEntry {
  std::int32_t SchemaVersion = 0;
  // Ids of the migrations already applied to the file.
  std::vector<std::string> Migrations;

  bool operator==(const UserDataSchemaEntry&) const = default;
};

}  // namespace Vorn::Update::Core
