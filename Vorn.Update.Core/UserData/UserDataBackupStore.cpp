#include "Vorn.Update.Core/UserData/UserDataBackupStore.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Platform/Json/JsonWriter.h"
#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/UserData/UserDataBackupFiles.h"

namespace Vorn::Update::Core {

namespace {

constexpr std::string_view TombstoneSuffix = ".tombstone";

const Json::JsonWriterOptions& ManifestWriterOptions() {
  static const Json::JsonWriterOptions options{Json::Indentation::None, Json::NullMembers::Write,
                                               Json::Naming::AsDeclared};
  return options;
}

// "." + the transaction id + "." + 32 hex digits + ".tombstone": hidden, and never a
// transaction id (an id holds no '.'), so no backup can be mistaken for a tombstone.
std::string TombstoneName(std::string_view transactionId) {
  return "." + std::string(transactionId) + "." +
         Text::ToHexLower(Platform::Crypto::RandomBytes(16)) + std::string(TombstoneSuffix);
}

bool IsTombstoneName(std::string_view name) noexcept {
  return name.size() > TombstoneSuffix.size() + 1 && name.front() == '.' &&
         name.ends_with(TombstoneSuffix);
}

std::string BackupsDirectory(std::string_view root) {
  return UpdateLayout::ResolveChild(root, UserDataBackupStore::BackupsDirectoryName);
}

// Tombstones are whole directories of their own; a file of such a name is not ours and a
// link is refused by the guarded deletion like any link in an owned tree.
void RemoveTombstones(const std::string& backups, const AttributeProvider& provider) {
  const auto found = FileSystem::FindAttributes(backups);
  if (!found || !found->IsDirectory()) return;
  for (const auto& entry : FileSystem::ListDirectory(backups)) {
    if (!IsTombstoneName(entry.Name)) continue;
    if (entry.Kind != FileSystem::FileKind::Directory &&
        entry.Kind != FileSystem::FileKind::SymbolicLink) {
      continue;
    }
    UpdateLayout::DeleteOwnedTree(backups, FileSystem::CombinePath(backups, entry.Name), provider);
  }
}

struct ReadManifest {
  std::vector<UserDataBackupEntry> Entries;
  bool Complete = false;
};

ReadManifest ParseManifest(const std::vector<std::uint8_t>& bytes) {
  ReadManifest manifest;
  try {
    const auto document = Json::JsonDocument::Parse(bytes);
    const Json::ValueReader root(document.Root(), Json::BindingRules::Lenient());
    const auto object = root.Object({"Entries"});
    if (!object) return manifest;
    const auto entries = object->Array("Entries");
    if (!entries) return manifest;
    // Every entry is bound before completeness is judged: a value of the wrong type
    // anywhere makes the manifest invalid, not incomplete.
    bool complete = true;
    for (const auto& element : *entries) {
      const auto entry = element.Object({"FileName", "Existed", "Size", "Sha256"});
      if (!entry) {
        complete = false;
        continue;
      }
      auto fileName = entry->String("FileName");
      if (!fileName) complete = false;
      manifest.Entries.push_back(UserDataBackupEntry{
          .FileName = fileName.value_or(std::string()),
          .Existed = entry->Bool("Existed"),
          .Size = entry->Int64("Size"),
          .Sha256 = Sha256Text::TryParse(entry->String("Sha256")),
      });
    }
    manifest.Complete = complete;
  } catch (const Platform::JsonException&) {
    throw InvalidDataException("The user-data restore manifest is invalid.",
                               std::current_exception());
  }
  return manifest;
}

// Each of the managed names exactly once, spelled exactly, in any order.
bool NamesAreTheManagedFiles(const std::vector<UserDataBackupEntry>& entries) {
  if (entries.size() != UserDataBackupStore::BackupFileNames.size()) return false;
  std::vector<std::string_view> found;
  for (const auto& entry : entries) found.emplace_back(entry.FileName);
  std::vector<std::string_view> expected(UserDataBackupStore::BackupFileNames.begin(),
                                         UserDataBackupStore::BackupFileNames.end());
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  return found == expected;
}

}  // namespace

UserDataBackupStore::UserDataBackupStore() : getAttributes_(DefaultAttributeProvider()) {}

UserDataBackupStore::UserDataBackupStore(AttributeProvider getAttributes)
    : getAttributes_(std::move(getAttributes)) {
  if (!getAttributes_) {
    throw Platform::ArgumentNullException("Value cannot be null.", "getAttributes");
  }
}

UserDataBackup UserDataBackupStore::Prepare(std::string_view userDataRoot,
                                            const TransactionId& transactionId) const {
  const std::string root = ValidateUserDataRoot(userDataRoot);
  const std::string& id = transactionId.Text();
  const std::string backups = BackupsDirectory(root);
  const std::string directory = UpdateLayout::ResolveChild(backups, id);
  UpdateLayout::ValidateExistingPath(root, directory, getAttributes_);

  // A backup is never overwritten or merged: the one already there may be the only copy of
  // the data as it was before an earlier activation.
  if (FileSystem::FindAttributes(directory)) {
    throw IOException("The user-data backup already exists.");
  }
  DurableDirectory::CreateDirectories(backups);
  if (!FileSystem::CreateDirectory(directory)) {
    throw IOException("The user-data backup already exists.");
  }

  std::vector<UserDataBackupEntry> entries;
  try {
    FileSystem::FsyncDirectory(backups);
    for (const std::string_view name : BackupFileNames) {
      const std::string source = ResolveManagedFile(root, name);
      const auto attributes = UserDataBackupFiles::FindFile(source);
      if (!attributes) {
        entries.push_back(UserDataBackupEntry{std::string(name), false, 0, std::nullopt});
        continue;
      }
      if (attributes->IsReparsePoint()) {
        throw InvalidDataException("Managed user-data files cannot be reparse points.");
      }
      const std::string copy = UpdateLayout::ResolveChild(directory, name);
      CopyAndFlush(source, copy);
      // Size and digest of the copy as it lies on the disk, read from one descriptor.
      const auto digest = FileSystem::HashFile(copy);
      entries.push_back(UserDataBackupEntry{std::string(name), true, digest.Size,
                                            Sha256Text::FromDigest(digest.Sha256)});
    }
    WriteManifest(directory, entries);
    // The entries of the copies and of the manifest; the backup directory's own entry was
    // synced above, and "update-backups" when it was created.
    FileSystem::FsyncDirectory(directory);
  } catch (...) {
    // Written into an incomplete backup, never into the user's files: remove all of it.
    DeleteBackupDirectory(backups, directory, getAttributes_);
    throw;
  }
  return UserDataBackup(root, directory, std::move(entries), getAttributes_);
}

UserDataBackup UserDataBackupStore::Open(std::string_view userDataRoot,
                                         const TransactionId& transactionId) const {
  const std::string root = ValidateUserDataRoot(userDataRoot);
  const std::string backups = BackupsDirectory(root);
  const std::string& id = transactionId.Text();
  const std::string directory = UpdateLayout::ResolveChild(backups, id);
  UpdateLayout::ValidateExistingPath(root, directory, getAttributes_);

  const auto bytes =
      FileSystem::ReadAllBytes(UpdateLayout::ResolveChild(directory, ManifestFileName));
  ReadManifest manifest = ParseManifest(bytes);
  if (!manifest.Complete || !NamesAreTheManagedFiles(manifest.Entries)) {
    throw InvalidDataException("The user-data restore manifest is incomplete.");
  }
  return UserDataBackup(root, directory, std::move(manifest.Entries), getAttributes_);
}

void UserDataBackupStore::Delete(std::string_view userDataRoot,
                                 const TransactionId& transactionId) const {
  const std::string root = ValidateUserDataRoot(userDataRoot);
  const std::string backups = BackupsDirectory(root);
  const std::string directory = UpdateLayout::ResolveChild(backups, transactionId.Text());
  DeleteBackupDirectory(backups, directory, getAttributes_);
}

UserDataBackupStore::ManagedDataSpace UserDataBackupStore::GetManagedDataSpace(
    std::string_view userDataRoot) {
  const std::string root = ValidateUserDataRoot(userDataRoot);
  ManagedDataSpace space;
  for (const std::string_view name : BackupFileNames) {
    const auto attributes = UserDataBackupFiles::FindFile(ResolveManagedFile(root, name));
    if (!attributes) continue;
    if (attributes->IsReparsePoint()) {
      throw InvalidDataException("Managed user-data files cannot be reparse points.");
    }
    space.Total = Platform::CheckedAdd(space.Total, attributes->Size);
    space.Largest = std::max(space.Largest, attributes->Size);
  }
  return space;
}

std::string UserDataBackupStore::ValidateUserDataRoot(std::string_view userDataRoot) {
  std::string root = PathConfinement::FullUserDataRoot(userDataRoot);
  const auto query = FileSystem::QueryAttributes(root);
  if (query.Status == FileSystem::AttributeStatus::FileMissing ||
      query.Status == FileSystem::AttributeStatus::DirectoryMissing) {
    // Durably: a backup inside a root whose own entry a power cut could take away would
    // vanish with it, while the journal already says that user data was backed up.
    DurableDirectory::CreateDirectories(root);
  }
  if (FileSystem::GetAttributes(root).IsReparsePoint()) {
    throw InvalidDataException("The user-data root cannot be a reparse point.");
  }
  return root;
}

std::string UserDataBackupStore::ResolveManagedFile(std::string_view root,
                                                    std::string_view fileName) {
  if (std::find(BackupFileNames.begin(), BackupFileNames.end(), fileName) ==
      BackupFileNames.end()) {
    throw InvalidDataException("The user-data filename is not managed by the updater.");
  }
  return UpdateLayout::ResolveChild(root, fileName);
}

void UserDataBackupStore::CopyAndFlush(std::string_view source, std::string_view destination) {
  FileSystem::HashingFile input = FileSystem::HashingFile::Open(source);
  // Owner-only until the content is complete; the source's own bits are set after it: a
  // file that only its owner could read must not come back readable by everyone.
  FileSystem::File output = FileSystem::File::CreateExclusive(destination, 0600);
  FileSystem::CopyHashing(input, output);
  output.Sync();
  output.Close();
}

void UserDataBackupStore::WriteManifest(std::string_view directory,
                                        const std::vector<UserDataBackupEntry>& entries) {
  const auto bytes = SerializeManifest(UserDataBackupManifest{entries});
  FileSystem::File file =
      FileSystem::File::CreateExclusive(UpdateLayout::ResolveChild(directory, ManifestFileName));
  file.WriteAll(bytes);
  file.Sync();
  file.Close();
}

std::vector<std::uint8_t> UserDataBackupStore::SerializeManifest(
    const UserDataBackupManifest& manifest) {
  Json::JsonWriter writer(ManifestWriterOptions());
  writer.BeginObject();
  writer.ObjectArrayMember("Entries", manifest.Entries, [&](const UserDataBackupEntry& entry) {
    writer.Member("FileName", entry.FileName);
    writer.Member("Existed", entry.Existed);
    writer.Member("Size", entry.Size);
    if (entry.Sha256) {
      writer.Member("Sha256", entry.Sha256->Text());
    } else {
      writer.Member("Sha256", std::nullopt);
    }
  });
  writer.EndObject();
  const std::string& output = writer.Output();
  return {output.begin(), output.end()};
}

void UserDataBackupStore::DeleteBackupDirectory(std::string_view backups,
                                                std::string_view directory,
                                                const AttributeProvider& getAttributes) {
  const AttributeProvider& provider = ProviderOrDefault(getAttributes);
  const std::string owner = FileSystem::GetFullPath(backups);
  const std::string path = FileSystem::GetFullPath(directory);
  UpdateLayout::EnsureChild(owner, path);
  // A link at "update-backups" or at the backup itself is refused before anything moves.
  UpdateLayout::ValidateExistingPath(owner, path, provider);
  RemoveTombstones(owner, provider);

  const auto found = FindAttributes(provider, path);
  if (!found || !found->IsDirectory()) return;
  // The whole tree is judged before the rename, so that a refused backup stays a backup.
  UpdateLayout::ValidateTreeWithoutReparsePoints(path, provider);
  const std::string tombstone =
      UpdateLayout::ResolveChild(owner, TombstoneName(FileSystem::GetFileName(path)));
  FileSystem::MoveDirectory(path, tombstone);
  // The rename must be on the disk before the first file in the tombstone goes: otherwise a
  // power cut could bring back the backup's name over a partly emptied directory.
  FileSystem::FsyncDirectory(owner);
  UpdateLayout::DeleteOwnedTree(owner, tombstone, provider);
}

}  // namespace Vorn::Update::Core
