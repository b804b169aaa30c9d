#pragma once

#include "Vorn.Update.Core/InsertionOrderedMap.h"
#include "Vorn.Update.Core/UserDataSchemaEntry.h"

namespace Vorn::Update::Core {

// The recorded schema state of the user data; empty when the application has recorded none.
struct UserDataSchemaState {
  // User-data file name to its entry.
  IgnoreCaseMap<UserDataSchemaEntry> Files;

  bool operator==(const UserDataSchemaState&) const = default;
};

}  // namespace Vorn::Update::Core
