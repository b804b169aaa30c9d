/*
 * Keeps the update area, staging and transactions directories, derived once from the full install
 * root, and builds every transaction, journal, download and staged-component path under them
 * through ResolveChild, which confines each result to its parent. Before anything is created or
 * deleted, the control roots and the target are inspected again: ValidateExistingPath confines a
 * path to a root and refuses a reparse point on any existing prefix. DeleteOwnedTree is the
 * removal path: it confines the target to its owner, checks the prefixes, walks the whole tree
 * once for links, walks again deleting files and emptied directories, and finally flushes the
 * parent directory.
 */
#include "Vorn.Update.Core/Paths/UpdateLayout.h"

#include <algorithm>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Paths/TreeWalk.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;
using Platform::InvalidDataException;

namespace {

constexpr std::string_view CleanupCrossesReparsePoint =
    "Updater cleanup cannot cross reparse points.";

}  // namespace

UpdateLayout::UpdateLayout(std::string_view installRoot, std::string_view userDataRoot)
    : UpdateLayout(installRoot, userDataRoot, DefaultAttributeProvider()) {}

UpdateLayout::UpdateLayout(std::string_view installRoot, std::string_view userDataRoot,
                           AttributeProvider getAttributes)
    : getAttributes_(std::move(getAttributes)) {
  // Roots are made full once here; every path the layout hands out later is built from these
  // fields.
  installRoot_ = PathConfinement::FullInstallRoot(installRoot);
  userDataRoot_ = PathConfinement::FullUserDataRoot(userDataRoot);
  updateAreaRoot_ = FileSystem::CombinePath(installRoot_, "update");
  stagingRoot_ = FileSystem::CombinePath(updateAreaRoot_, "staging");
  transactionsRoot_ = FileSystem::CombinePath(updateAreaRoot_, "transactions");
  // Tested after the roots are resolved, so a failure from resolving a root is raised before an
  // empty-provider failure.
  if (!getAttributes_) {
    throw Platform::ArgumentNullException("Value cannot be null.", "getAttributes");
  }
}

std::string UpdateLayout::CreateTransaction(const TransactionId& transactionId) const {
  // A link on "update", "staging" or "transactions" stops the call before the transaction root is
  // resolved or anything is created.
  ValidateControlRoots();
  const std::string root = GetTransactionRoot(transactionId);
  // This first check runs when most of the tree may not exist yet; missing prefixes are skipped.
  ValidateExistingPath(installRoot_, root, getAttributes_);
  // Durably: the journal written next says that this tree exists, and a power cut must not
  // take a directory entry away that the journal outlives.
  DurableDirectory::CreateDirectories(FileSystem::CombinePath(root, "downloads"));
  DurableDirectory::CreateDirectories(FileSystem::CombinePath(root, "components"));
  // The journal directory is created here too, so the journal written next has a place to land.
  DurableDirectory::CreateDirectories(transactionsRoot_);
  // Again, now that the directories exist: a link planted on the way is caught before the
  // tree is used.
  ValidateExistingPath(installRoot_, root, getAttributes_);
  return root;
}

std::string UpdateLayout::GetTransactionRoot(const TransactionId& transactionId) const {
  // For id "tx-1" this gives <install>/update/staging/tx-1; the id's character rule keeps it to
  // one segment.
  return ResolveChild(stagingRoot_, transactionId.Text());
}

std::string UpdateLayout::GetJournalPath(const TransactionId& transactionId) const {
  // For id "tx-1" this gives <install>/update/transactions/tx-1.json.
  return ResolveChild(transactionsRoot_, transactionId.Text() + ".json");
}

std::string UpdateLayout::GetDownloadPath(const TransactionId& transactionId,
                                          std::string_view sha256) const {
  // Judged before any path is built; the lower-casing means two spellings of one hash that differ
  // only in case share one download file.
  const Sha256Text hash = ValidateHash(sha256);
  const std::string directory =
      FileSystem::CombinePath(GetTransactionRoot(transactionId), "downloads");
  return ResolveChild(directory, Text::AsciiLower(hash.Text()));
}

std::string UpdateLayout::GetStagedComponentRoot(const TransactionId& transactionId,
                                                 const ComponentRoot& componentRoot) const {
  const std::string stagedArea =
      FileSystem::CombinePath(GetTransactionRoot(transactionId), "components");
  // The staged "components" directory plays the install root, so the component root meets every
  // SafeUpdatePath rule there; the Stage leaf is resolved and dropped, and nothing needs to exist.
  return SafeUpdatePath::ResolveComponentDirectory(
      stagedArea, componentRoot.Text(), SafeUpdatePath::ProbeLeaf::Stage, getAttributes_);
}

void UpdateLayout::DeleteTransaction(const TransactionId& transactionId) const {
  ValidateControlRoots();
  const std::string root = GetTransactionRoot(transactionId);
  ValidateExistingPath(installRoot_, root, getAttributes_);
  // The staging root is the owner, so neither the staging root itself nor anything outside it can
  // be deleted; the journal under "transactions" is never touched.
  DeleteOwnedTree(stagingRoot_, root, getAttributes_);
}

void UpdateLayout::DeleteStagedComponent(const TransactionId& transactionId,
                                         const ComponentRoot& componentRoot) const {
  ValidateControlRoots();
  const std::string staged = GetStagedComponentRoot(transactionId, componentRoot);
  ValidateExistingPath(installRoot_, staged, getAttributes_);
  // Owned by the transaction's "components" directory, so a component root that resolves to that
  // directory or outside it is refused.
  DeleteOwnedTree(FileSystem::CombinePath(GetTransactionRoot(transactionId), "components"), staged,
                  getAttributes_);
}

void UpdateLayout::ValidateControlRoots() const {
  // Each is inspected from the install root down, so a link on the install root itself is caught
  // as well.
  ValidateExistingPath(installRoot_, updateAreaRoot_, getAttributes_);
  ValidateExistingPath(installRoot_, stagingRoot_, getAttributes_);
  ValidateExistingPath(installRoot_, transactionsRoot_, getAttributes_);
}

void UpdateLayout::ValidateJournalPath(const TransactionId& transactionId) const {
  ValidateControlRoots();
  // The journal path is inspected down to the file, so a link standing in for the journal is
  // refused.
  ValidateExistingPath(installRoot_, GetJournalPath(transactionId), getAttributes_);
}

TransactionId UpdateLayout::ValidateTransactionId(std::optional<std::string_view> transactionId) {
  std::optional<TransactionId> id = TransactionId::TryParse(transactionId);
  // The caller's text is never echoed; every invalid id gets the same message.
  if (!id) throw InvalidDataException("The update transaction ID is invalid.");
  return std::move(*id);
}

Sha256Text UpdateLayout::ValidateHash(std::optional<std::string_view> sha256) {
  std::optional<Sha256Text> hash = Sha256Text::TryParse(sha256);
  if (!hash) throw InvalidDataException("The SHA-256 value is invalid.");
  return std::move(*hash);
}

std::string UpdateLayout::ResolveChild(std::string_view parent, std::string_view child) {
  const std::string fullParent = FileSystem::GetFullPath(parent);
  // Both sides are full paths before the comparison, so a child that full-path resolution carries
  // out of the parent, such as a folded "..", fails in EnsureChild.
  std::string result = FileSystem::GetFullPath(FileSystem::CombinePath(fullParent, child));
  EnsureChild(fullParent, result);
  return result;
}

void UpdateLayout::EnsureChild(std::string_view parent, std::string_view child) {
  // Strictly inside: a child equal to the parent fails as well as one outside it.
  if (!PathConfinement::IsStrictlyInside(FileSystem::GetFullPath(parent),
                                         FileSystem::GetFullPath(child))) {
    throw InvalidDataException("The update path escapes its owned root.");
  }
}

void UpdateLayout::ValidateExistingPath(std::string_view root, std::string_view path,
                                        const AttributeProvider& provider) {
  const std::string fullRoot = FileSystem::GetFullPath(root);
  const std::string fullPath = FileSystem::GetFullPath(path);
  // A path equal to the root skips confinement, which strict containment would refuse, and yields
  // no segments, so only the root is inspected.
  if (fullRoot != fullPath) EnsureChild(fullRoot, fullPath);

  std::vector<std::string> segments;
  if (fullRoot != fullPath) {
    // Confined, so the rest after the root and its separator is the relative path.
    std::string_view trimmedRoot = fullRoot;
    // Dropping a trailing separator makes the substr skip exactly one: root "/i/" and path
    // "/i/update/staging" give "update/staging", segments "update" and "staging".
    if (trimmedRoot.size() > 1 && trimmedRoot.back() == '/') trimmedRoot.remove_suffix(1);
    const std::string_view relative = std::string_view(fullPath).substr(trimmedRoot.size() + 1);
    for (const auto segment : Text::Split(relative, '/')) segments.emplace_back(segment);
  }
  PathConfinement::ForEachPrefix(
      fullRoot, segments, [&](const std::string& prefix) { InspectIfExisting(prefix, provider); });
}

void UpdateLayout::InspectIfExisting(std::string_view path, const AttributeProvider& provider) {
  // Only a reparse point that is present fails; a missing path passes, and denied access is not
  // caught here.
  if (PathConfinement::IsExistingReparsePoint(std::string(path), ProviderOrDefault(provider))) {
    throw InvalidDataException("Updater paths cannot cross reparse points.");
  }
}

void UpdateLayout::DeleteOwnedTree(std::string_view owner, std::string_view path,
                                   const AttributeProvider& provider) {
  const AttributeProvider& attributes = ProviderOrDefault(provider);
  // Confinement runs on the path as given, before anything on disk is read.
  EnsureChild(owner, path);
  // Without a trailing separator the attributes and GetDirectoryName refer to the tree root
  // itself: "/i/update/staging/tx-1/" becomes ".../tx-1", whose parent is staging.
  const std::string fullPath(
      PathConfinement::WithoutTrailingSeparator(FileSystem::GetFullPath(path)));

  // A link here counts as present: it goes on to be refused below. Treating it as "not a
  // directory" would let a rollback or a pruning succeed silently past it.
  const auto found = FindAttributes(attributes, fullPath);
  // A missing entry or a plain file ends the call with nothing deleted and no error.
  if (!found || !(found->IsDirectory() || found->IsReparsePoint())) return;

  // The prefixes run from the owner down to the tree root itself, so a link found above is refused
  // here.
  ValidateExistingPath(owner, fullPath, attributes);
  // The whole tree is checked before the first deletion, so a link deep inside leaves the tree
  // intact rather than half removed.
  ValidateTreeWithoutReparsePoints(fullPath, attributes);
  // The deleting walk checks each entry again, so a link that appears after the first walk still
  // stops it.
  DeleteTree(fullPath, attributes);
  // The journal phase written after a deletion (cleaned up, rolled back) must not outlive
  // it in a power cut, or the tree would come back with nothing left to remove it.
  FileSystem::FsyncDirectory(FileSystem::GetDirectoryName(fullPath));
}

void UpdateLayout::ValidateTreeWithoutReparsePoints(std::string_view directory,
                                                    const AttributeProvider& provider) {
  // The file visitor does nothing; this walk is run only for its link refusals.
  TreeWalk::Walk(std::string(directory),
                 {.LinkMessage = CleanupCrossesReparsePoint,
                  .Attributes = provider,
                  .SortNames = false,
                  .Token = {}},
                 [](const TreeWalk::Entry&) {});
}

void UpdateLayout::DeleteTree(std::string_view directory, const AttributeProvider& provider) {
  // Files go as they are visited and each directory goes after its contents, root last, so
  // DeleteEmptyDirectory meets a directory whose listed entries are already removed.
  TreeWalk::Walk(
      std::string(directory),
      {.LinkMessage = CleanupCrossesReparsePoint,
       .Attributes = provider,
       .SortNames = false,
       .Token = {}},
      [](const TreeWalk::Entry& file) { FileSystem::DeleteFile(file.Path); },
      [](const std::string& emptied) { FileSystem::DeleteEmptyDirectory(emptied); });
}

}  // namespace Vorn::Update::Core
