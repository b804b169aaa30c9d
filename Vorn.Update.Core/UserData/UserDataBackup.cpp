/*
 * Restores the managed user-data files from one backup directory and checks the result against the
 * backup's entries, which record for each file whether it existed, its size and its SHA-256.
 * Restore runs three passes in a fixed order: it verifies every backup copy, then puts each file
 * back by an atomic replace or removes a file that did not exist, then verifies the user-data root
 * against the same entries. Both verification passes end in VerifyContent and differ only in the
 * messages they throw. Commit hands the backup directory to the store's tombstone deletion. Only
 * UserDataBackupStore can build an instance.
 */
#include "Vorn.Update.Core/UserData/UserDataBackup.h"

#include <algorithm>

#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/UserData/UserDataBackupFiles.h"
#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"

namespace Vorn::Update::Core {

namespace {

// IsRestoreTemporaryFileName recognises the names built with this suffix.
constexpr std::string_view RestoreTemporarySuffix = ".restore.tmp";

// The message pair lets one VerifyContent serve both the backup copies and the restored files.
struct VerificationMessages {
  std::string_view InvalidSize;
  std::string_view InvalidSha256;
};

constexpr VerificationMessages BackupFileMessages{
    "A user-data backup file has an invalid size.",
    "A user-data backup file has an invalid SHA-256.",
};

constexpr VerificationMessages RestoredFileMessages{
    "A restored user-data file has an invalid size.",
    "A restored user-data file has an invalid SHA-256.",
};

// The length first, then the digest; both from the one descriptor that is read, so that
// what was measured is what was hashed.
void VerifyContent(const std::string& path, const UserDataBackupEntry& entry,
                   const VerificationMessages& messages) {
  FileSystem::HashingFile file = FileSystem::HashingFile::Open(path);
  if (file.Size() != entry.Size) throw InvalidDataException(std::string(messages.InvalidSize));
  const Platform::Crypto::Sha256Digest digest = file.HashToEnd({});
  // An absent digest fails the same way as a mismatch, so such an entry can never verify.
  if (!entry.Sha256 || !entry.Sha256->Matches(digest)) {
    throw InvalidDataException(std::string(messages.InvalidSha256));
  }
}

}  // namespace

UserDataBackup::UserDataBackup(std::string userDataRoot, std::string backupDirectory,
                               std::vector<UserDataBackupEntry> entries,
                               AttributeProvider getAttributes)
    : userDataRoot_(std::move(userDataRoot)),
      backupDirectory_(std::move(backupDirectory)),
      entries_(std::move(entries)),
      getAttributes_(std::move(getAttributes)) {}

// All copies are checked before the loop touches any target. The final pass then catches a target
// that the restore steps did not leave as the entries record.
void UserDataBackup::Restore() const {
  ValidateBackupFiles();
  for (const auto& entry : entries_) RestoreFile(entry);
  ValidateRestoredFiles();
}

void UserDataBackup::Commit() const {
  // The backups directory is derived from the root, and DeleteBackupDirectory requires
  // backupDirectory_ to be a child of it.
  UserDataBackupStore::DeleteBackupDirectory(
      UpdateLayout::ResolveChild(userDataRoot_, UserDataBackupStore::BackupsDirectoryName),
      backupDirectory_, getAttributes_);
}

void UserDataBackup::ValidateBackupFiles() const {
  // The path from the root to the backup directory is checked before any copy is read.
  UpdateLayout::ValidateExistingPath(userDataRoot_, backupDirectory_, getAttributes_);
  for (const auto& entry : entries_) {
    // A file that did not exist has no copy to check.
    if (!entry.Existed) continue;
    const std::string copy = UpdateLayout::ResolveChild(backupDirectory_, entry.FileName);
    const auto attributes = UserDataBackupFiles::FindFile(copy);
    // A missing copy, a non-regular file and a wrong length all throw the size message. This cheap
    // attribute check runs before any content is hashed.
    if (!attributes || !attributes->IsRegularFile() || attributes->Size != entry.Size) {
      throw InvalidDataException(std::string(BackupFileMessages.InvalidSize));
    }
    VerifyContent(copy, entry, BackupFileMessages);
  }
}

void UserDataBackup::RestoreFile(const UserDataBackupEntry& entry) const {
  const std::string target = UpdateLayout::ResolveChild(userDataRoot_, entry.FileName);
  if (!entry.Existed) {
    // Created after the backup: the old version never had it. A directory of that name is
    // not a file and is not ours to remove.
    if (UserDataBackupFiles::FindFile(target)) {
      FileSystem::DeleteFile(target);
      // The root is synced so that the removal of the name survives a power cut.
      FileSystem::FsyncDirectory(userDataRoot_);
    }
    return;
  }

  const std::string source = UpdateLayout::ResolveChild(backupDirectory_, entry.FileName);
  FileSystem::AtomicWriteOptions options;
  options.TemporaryName =
      FileSystem::TemporaryNameRule{std::nullopt, std::string(RestoreTemporarySuffix)};
  // The user-data root must already exist; a restore never creates it.
  options.CreateMissingDirectory = false;
  options.Mode = 0600;
  // A complete, flushed sibling renamed over the target, then the root fsynced: the file
  // reaches its name whole, and the name stays after a power cut.
  FileSystem::WriteFileAtomic(target, options, [&](FileSystem::File& temporary) {
    // The bytes are not checked here; ValidateRestoredFiles checks them once every file has been
    // written.
    FileSystem::HashingFile input = FileSystem::HashingFile::Open(source);
    FileSystem::CopyHashing(input, temporary);
  });
}

bool UserDataBackup::IsRestoreTemporaryFileName(std::string_view name) {
  const auto stem = FileSystem::TemporaryFileStem(name, RestoreTemporarySuffix);
  const auto& managed = UserDataBackupStore::BackupFileNames;
  // The stem must be exactly one of the managed names, so a temporary beside any other file is not
  // claimed.
  return stem && std::find(managed.begin(), managed.end(), *stem) != managed.end();
}

void UserDataBackup::ValidateRestoredFiles() const {
  const AttributeProvider& provider = ProviderOrDefault(getAttributes_);
  for (const auto& entry : entries_) {
    const std::string target = UpdateLayout::ResolveChild(userDataRoot_, entry.FileName);
    if (!entry.Existed) {
      // FindFile ignores a directory, so only a file or link left under the name fails the check.
      if (UserDataBackupFiles::FindFile(target)) {
        throw InvalidDataException("A newly created managed file was not removed during restore.");
      }
      continue;
    }
    const auto attributes = provider(target);
    // Reparse points are refused before the size test, so a link whose target has the recorded
    // size still fails.
    if (attributes.IsReparsePoint()) {
      throw InvalidDataException("Restored user-data files cannot be reparse points.");
    }
    if (!attributes.IsRegularFile() || attributes.Size != entry.Size) {
      throw InvalidDataException(std::string(RestoredFileMessages.InvalidSize));
    }
    VerifyContent(target, entry, RestoredFileMessages);
  }
}

}  // namespace Vorn::Update::Core
