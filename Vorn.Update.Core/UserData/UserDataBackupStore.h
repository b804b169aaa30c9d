#pragma once

// Backups of the application's managed user-data files, one per update transaction, in the
// user-data root's "update-backups" directory: a copy of every managed file that exists and
// "restore-manifest.json", written last, which records every file with its size and
// SHA-256 or its absence. A directory without a manifest is an interrupted backup.
//
// A backup is deleted by renaming its directory to a hidden tombstone inside
// "update-backups" in one step, then deleting the tombstone. A crash in the middle of a
// deletion therefore leaves a tombstone, never a half-deleted backup that a later recovery
// would open and fail to restore; Delete and Commit remove tombstones that a crash left.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Update.Core/Paths/AttributeProvider.h"
#include "Vorn.Update.Core/Paths/ManagedUserDataFiles.h"
#include "Vorn.Update.Core/Paths/TransactionId.h"
#include "Vorn.Update.Core/UserData/UserDataBackup.h"
#include "Vorn.Update.Core/UserData/UserDataBackupManifest.h"

namespace Vorn::Update::Core {

class UserDataBackupStore {
 public:
  using UserDataBackupEntry = Core::UserDataBackupEntry;
  using UserDataBackupManifest = Core::UserDataBackupManifest;

  // The files that are backed up, in the order in which they are handled and recorded.
  // Membership is tested exactly.
  static constexpr const auto& BackupFileNames = ManagedUserDataFiles::BackupFileNames;

  static constexpr std::string_view BackupsDirectoryName = "update-backups";
  static constexpr std::string_view ManifestFileName = "restore-manifest.json";

  // The bytes of the managed files that exist: their sum and the largest one.
  struct ManagedDataSpace {
    std::int64_t Total = 0;
    std::int64_t Largest = 0;

    bool operator==(const ManagedDataSpace&) const = default;
  };

  // The platform's attribute query serves the reparse-point tests of owned paths and of
  // restored files.
  UserDataBackupStore();
  // An empty provider is an ArgumentNullException naming "getAttributes".
  explicit UserDataBackupStore(AttributeProvider getAttributes);

  // Takes a new backup for the transaction. An existing backup directory for the id is an
  // IOException "The user-data backup already exists." and stays untouched; any later
  // failure deletes what was written and propagates. Once this returns, the copies, the
  // manifest and every directory entry leading to them are on the disk.
  UserDataBackup Prepare(std::string_view userDataRoot, const TransactionId& transactionId) const;

  // Opens a complete backup from its manifest; sizes and digests are judged by Restore.
  UserDataBackup Open(std::string_view userDataRoot, const TransactionId& transactionId) const;

  // Deletes the transaction's backup directory when there is one, and every tombstone that
  // an interrupted deletion left.
  void Delete(std::string_view userDataRoot, const TransactionId& transactionId) const;

  static ManagedDataSpace GetManagedDataSpace(std::string_view userDataRoot);

  // The full root, created when missing. Blank: ArgumentException "The user-data root is
  // required." naming "userDataRoot"; a link: "The user-data root cannot be a reparse
  // point.".
  static std::string ValidateUserDataRoot(std::string_view userDataRoot);
  // The managed file's full path under `root`; a name outside BackupFileNames is "The
  // user-data filename is not managed by the updater.".
  static std::string ResolveManagedFile(std::string_view root, std::string_view fileName);
  // Copies a regular file to a new file that nothing may occupy yet, with the source's
  // permission bits, and flushes the copy to the disk.
  static void CopyAndFlush(std::string_view source, std::string_view destination);
  // Writes "restore-manifest.json" into `directory` as a new file and flushes it.
  static void WriteManifest(std::string_view directory,
                            const std::vector<UserDataBackupEntry>& entries);

  // The manifest's exact bytes: compact, the records' own member names, null written.
  static std::vector<std::uint8_t> SerializeManifest(const UserDataBackupManifest& manifest);

  // Deletes `directory`, a backup directory inside `backups`, through a tombstone, after
  // removing the tombstones a crash left. Nothing happens to a directory that is not there.
  static void DeleteBackupDirectory(std::string_view backups, std::string_view directory,
                                    const AttributeProvider& getAttributes);

 private:
  AttributeProvider getAttributes_;
};

}  // namespace Vorn::Update::Core
