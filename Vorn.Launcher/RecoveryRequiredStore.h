#pragma once

// The recovery-required markers in "update/recovery-required" of an install root: one
// "<transaction id>.json" per failed update whose rollback is still outstanding. While any
// marker exists no update may start, and every plain launch first tries a cold recovery.
// Two or more markers are never resolved automatically.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherServices.h"

namespace Vorn::Launcher {

// The content of a recovery-required marker: what a later start needs to finish the
// rollback of a failed update. A member is absent when the document leaves it out.
struct RecoveryRequiredDocument {
  // Equal to the marker's file name without ".json".
  std::optional<std::string> TransactionId;
  // The product version of the release whose activation failed.
  std::optional<std::string> ProductVersion;
  // The user-data root of that update, as a full path.
  std::optional<std::string> UserDataRoot;
  // The failure causes, in the order the cleanup collected them; may be empty.
  std::optional<std::vector<std::string>> Causes;

  bool operator==(const RecoveryRequiredDocument&) const = default;
};

// What a cold start did about an interrupted update.
enum class ColdRecoveryResult {
  // No marker exists; nothing was done.
  NothingPending = 0,
  // The interrupted transactions were brought to an end and the marker deleted.
  Completed = 1,
  // A process still runs from an active component directory; nothing was done and the
  // marker stays.
  ProcessRunning = 2,
};

}  // namespace Vorn::Launcher

namespace Vorn::Launcher::RecoveryRequiredStore {

// Brings the interrupted transactions of an install root to an end: (full install root,
// full user-data root recorded in the marker).
using RecoverCallback =
    std::function<void(const std::string& installRoot, const std::string& userDataRoot)>;

// Whether the marker directory holds at least one entry whose name ends in ".json" (ASCII
// case ignored), directly inside it. A link or any other non-directory entry counts as a
// file; its content is not looked at, so an unreadable or invalid marker counts too.
bool HasPending(std::string_view installRoot);

// Writes or replaces the marker of `transactionId` atomically; the directory is created
// when missing. The user-data root is recorded as a full path; the product version as given.
void Write(std::string_view installRoot, std::string_view userDataRoot,
           const TransactionId& transactionId, std::string_view productVersion,
           const std::vector<std::string>& causes, ILauncherFileSystem& fileSystem);

// Deletes the marker of `transactionId` if it is there.
void Delete(std::string_view installRoot, const TransactionId& transactionId,
            ILauncherFileSystem& fileSystem);

// Reads the one pending marker, checks it, and unless a process still runs from an active
// component directory calls `recover`, settles the launcher hand-off of its transaction
// (LauncherReplacement::SettleInterruptedHandOff) and deletes the marker. No marker directory or no
// marker: NothingPending, without reading "current.json". Several markers: "Multiple
// interrupted updates require manual recovery.". A marker that is a link: "Update recovery
// markers cannot be reparse points."; the JSON literal null: "The update recovery marker is
// empty."; malformed JSON: the JSON reader's failure; a name that differs from its
// "transactionId", a blank product version or user-data root, or no "causes": the
// CryptographicException "The update recovery marker is invalid."; a name that is no
// transaction id: the argument error "The update transaction ID is invalid.". No failure
// deletes a marker; a failing `recover` or settling propagates.
ColdRecoveryResult RecoverColdStart(std::string_view installRoot,
                                    const LiveProcessPathSet& liveProcessPaths,
                                    ILauncherFileSystem& fileSystem,
                                    const RecoverCallback& recover);

// Whether an absolute path of `liveProcessPaths` lies below a version directory that
// "current.json" of the full `installRoot` names (the directory itself does not count);
// versions named only by "previous.json" do not count. Failures of the pointer read and of
// the path rules propagate.
bool HasActiveComponentProcess(std::string_view installRoot,
                               const LiveProcessPathSet& liveProcessPaths);

// "update/recovery-required" under the install root made a full path.
std::string GetDirectory(std::string_view installRoot);
// The marker of one transaction.
std::string GetMarkerPath(std::string_view installRoot, const TransactionId& transactionId);

// The marker document's bytes: compact, members in declared order, absent ones left out.
std::vector<std::uint8_t> Serialize(const RecoveryRequiredDocument& document);
// The marker document read back: "The update recovery marker is empty." for the JSON literal
// null; malformed JSON or a member of the wrong type fails as the JSON reader does.
RecoveryRequiredDocument Parse(std::span<const std::uint8_t> bytes);

}  // namespace Vorn::Launcher::RecoveryRequiredStore
