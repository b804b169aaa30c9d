#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Update.Core/Paths/AttributeProvider.h"
#include "Vorn.Update.Core/UserData/UserDataBackupManifest.h"

namespace Vorn::Update::Core {

class UserDataBackupStore;

// One complete backup of the managed user-data files, taken or opened by
// UserDataBackupStore. A backup is never changed once its manifest is written, so Restore
// may run on it any number of times, each run putting the same bytes back.
class UserDataBackup {
 public:
  // Full paths: the user-data root, and its "update-backups" directory's entry for the
  // transaction.
  const std::string& UserDataRoot() const noexcept { return userDataRoot_; }
  const std::string& BackupDirectory() const noexcept { return backupDirectory_; }
  // In the fixed order of the managed files when prepared, in the manifest's order when
  // opened.
  const std::vector<UserDataBackupEntry>& Entries() const noexcept { return entries_; }

  // Verifies every copy, then puts every managed file back as it was when the backup was
  // taken (a file that did not exist then is deleted), then verifies the result. Nothing
  // in the user-data root changes unless every copy verified. The backup itself stays.
  void Restore() const;

  // Deletes the backup directory (through a tombstone, like UserDataBackupStore::Delete).
  void Commit() const;

  // Whether `name` is what a restore names its temporary file beside a managed file.
  static bool IsRestoreTemporaryFileName(std::string_view name);

  // Each copy that the entries say existed is a file of the recorded size and SHA-256.
  void ValidateBackupFiles() const;
  // Each managed file is as the entries say: the recorded bytes, or absent.
  void ValidateRestoredFiles() const;

 private:
  friend class UserDataBackupStore;
  UserDataBackup(std::string userDataRoot, std::string backupDirectory,
                 std::vector<UserDataBackupEntry> entries, AttributeProvider getAttributes);

  void RestoreFile(const UserDataBackupEntry& entry) const;

  std::string userDataRoot_;
  std::string backupDirectory_;
  std::vector<UserDataBackupEntry> entries_;
  AttributeProvider getAttributes_;
};

}  // namespace Vorn::Update::Core
