#pragma once

// The engine's working directories under the install root ("update", "update/staging",
// "update/transactions"), every path inside them, and the rules for owned directories that
// the other engine steps share: transaction ids, SHA-256 text, confinement to an owner,
// reparse-point inspection of existing prefixes and the guarded deletion of a tree.

#include <optional>
#include <string>
#include <string_view>

#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Paths/AttributeProvider.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/TransactionId.h"

namespace Vorn::Update::Core {

class UpdateLayout {
 public:
  // Blank roots are ArgumentExceptions ("The install root is required." naming
  // "installRoot", "The user-data root is required." naming "userDataRoot"); an empty
  // provider is an ArgumentNullException naming "getAttributes". Touches nothing on disk.
  UpdateLayout(std::string_view installRoot, std::string_view userDataRoot);
  UpdateLayout(std::string_view installRoot, std::string_view userDataRoot,
               AttributeProvider getAttributes);

  const std::string& InstallRoot() const noexcept { return installRoot_; }
  const std::string& UserDataRoot() const noexcept { return userDataRoot_; }
  const std::string& UpdateAreaRoot() const noexcept { return updateAreaRoot_; }
  const std::string& StagingRoot() const noexcept { return stagingRoot_; }
  const std::string& TransactionsRoot() const noexcept { return transactionsRoot_; }
  const AttributeProvider& Attributes() const noexcept { return getAttributes_; }

  // The transaction root with its "downloads" and "components" directories and the journal
  // directory, created when missing; the same root every time for one id.
  std::string CreateTransaction(const TransactionId& transactionId) const;
  // StagingRoot / id.
  std::string GetTransactionRoot(const TransactionId& transactionId) const;
  // TransactionsRoot / id + ".json".
  std::string GetJournalPath(const TransactionId& transactionId) const;
  // transaction root / "downloads" / the hash in lower case. The hash is judged first.
  std::string GetDownloadPath(const TransactionId& transactionId, std::string_view sha256) const;
  // transaction root / "components" / the component root, under every path-safety rule
  // with the staged "components" directory as the root.
  std::string GetStagedComponentRoot(const TransactionId& transactionId,
                                     const ComponentRoot& componentRoot) const;
  // Deletes the transaction's staging tree (never its journal); a missing tree is no error.
  void DeleteTransaction(const TransactionId& transactionId) const;
  void DeleteStagedComponent(const TransactionId& transactionId,
                             const ComponentRoot& componentRoot) const;
  // No reparse point on the install root, "update", "staging" or "transactions".
  void ValidateControlRoots() const;
  void ValidateJournalPath(const TransactionId& transactionId) const;

  // The engine's boundary for ids read from disk: the id that `transactionId` spells, else
  // "The update transaction ID is invalid.". Everything past it takes the value.
  static TransactionId ValidateTransactionId(std::optional<std::string_view> transactionId);
  // 64 hex digits of either case, else "The SHA-256 value is invalid."; returns the hash as
  // given.
  static Sha256Text ValidateHash(std::optional<std::string_view> sha256);
  // The full path of `child` under the full `parent`, confined to it.
  static std::string ResolveChild(std::string_view parent, std::string_view child);
  // Both made full paths, `child` must lie strictly inside `parent` (compared exactly),
  // else "The update path escapes its owned root.".
  static void EnsureChild(std::string_view parent, std::string_view child);
  // Confines `path` to `root` (unless they are equal) and inspects the root and every
  // existing prefix down to `path`: a reparse point is "Updater paths cannot cross reparse
  // points."; missing parts are no error; denied access propagates as it is.
  static void ValidateExistingPath(std::string_view root, std::string_view path,
                                   const AttributeProvider& provider = {});
  static void InspectIfExisting(std::string_view path, const AttributeProvider& provider = {});
  // The only way the engine removes a directory tree: `path` must lie strictly inside
  // `owner`; nothing happens when nothing or a file is there; a link there is refused like
  // a link on the way; then the whole tree is walked for links before anything is deleted.
  static void DeleteOwnedTree(std::string_view owner, std::string_view path,
                              const AttributeProvider& provider = {});
  // "Updater cleanup cannot cross reparse points." for a link at or anywhere below
  // `directory`.
  static void ValidateTreeWithoutReparsePoints(std::string_view directory,
                                               const AttributeProvider& provider = {});
  // Depth-first removal that checks every entry for a link again before it deletes.
  static void DeleteTree(std::string_view directory, const AttributeProvider& provider = {});

 private:
  AttributeProvider getAttributes_;
  std::string installRoot_;
  std::string userDataRoot_;
  std::string updateAreaRoot_;
  std::string stagingRoot_;
  std::string transactionsRoot_;
};

}  // namespace Vorn::Update::Core
