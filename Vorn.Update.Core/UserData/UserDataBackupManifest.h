#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vorn.Update.Core/Common/Sha256Text.h"

namespace Vorn::Update::Core {

// One managed user-data file as a backup recorded it.
struct UserDataBackupEntry {
  std::string FileName;
  // Whether the file existed in the user-data root when the backup was taken.
  bool Existed = false;
  // Length of the backup copy; 0 when the file did not exist.
  std::int64_t Size = 0;
  // SHA-256 of the backup copy, written in lower-case hex; absent when the file did not
  // exist. A manifest read back keeps the text's letter case; a text that is no SHA-256 reads
  // as absent, which no digest matches either.
  std::optional<Sha256Text> Sha256;

  bool operator==(const UserDataBackupEntry&) const = default;
};

// The content of a backup's "restore-manifest.json": one entry per managed file.
struct UserDataBackupManifest {
  std::vector<UserDataBackupEntry> Entries;

  bool operator==(const UserDataBackupManifest&) const = default;
};

}  // namespace Vorn::Update::Core
