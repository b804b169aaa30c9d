#pragma once

#include <vector>

#include "Vorn.Update.Core/UserDataBackupEntry.h"

namespace Vorn::Update::Core {

// The content of a backup's "restore-manifest.json": one entry per managed file.
struct UserDataBackupManifest {
  std::vector<UserDataBackupEntry> Entries;

  bool operator==(const UserDataBackupManifest&) const = default;
};

}  // namespace Vorn::Update::Core
