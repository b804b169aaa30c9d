#pragma once

// The launcher's three transitions of the application's update-session document: bind the
// completion owner while health-checking, complete a bound session, fail one that has not
// succeeded. Each reads and validates the whole document, checks that it is the session
// whose outcome is being reported, and writes a whole new document atomically. No lock is
// taken: a change the application makes between the read and the write is overwritten.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/IUpdateSessionStateWriter.h"

namespace Vorn::Launcher {

// "update-session.json" in the user-data root: the application's record of one update
// session, which the launcher only binds, completes or fails. Members in the order they are
// written.
struct UpdateSessionDocument {
  std::optional<std::string> SessionId;
  // Free text of the application; the launcher writes only "complete" and "error".
  std::optional<std::string> Phase;
  std::optional<std::string> CurrentVersion;
  std::optional<std::string> TargetVersion;
  std::optional<std::string> Component;
  std::optional<std::int64_t> BytesCompleted;
  std::optional<std::int64_t> BytesTotal;
  // "launcher" or "replacement", with the session and transaction it was bound for.
  std::optional<std::string> CompletionOwner;
  std::optional<std::string> CompletionSessionId;
  std::optional<std::string> CompletionTransactionId;
  std::optional<std::string> Code;
  bool Retryable = false;
  // Unix time in milliseconds; never negative in a valid document.
  std::int64_t UpdatedAt = 0;

  bool operator==(const UpdateSessionDocument&) const = default;
};

class UpdateSessionStateWriter final : public IUpdateSessionStateWriter {
 public:
  // Whether a write first removes the temporaries that earlier writes of the document cut
  // short left beside it (LauncherTemporaries). Only a process that holds the update lease
  // may: without it, another launcher's write could be in flight.
  enum class Leftovers { RemovedBeforeEachWrite, Kept };

  // `log` records the failures of the clean-up.
  explicit UpdateSessionStateWriter(std::shared_ptr<ILauncherFileSystem> fileSystem,
                                    std::shared_ptr<ILauncherLog> log = nullptr,
                                    Leftovers leftovers = Leftovers::RemovedBeforeEachWrite);

  // Binds `owner` with the session's id and `transactionId` to a "health-checking" session
  // of `targetVersion`; the same binding again writes nothing.
  void PrepareCompletion(std::string_view userDataRoot, std::string_view targetVersion,
                         UpdateCompletionOwner owner, const TransactionId& transactionId) override;
  // Moves a session bound to `owner` to "complete".
  void Complete(std::string_view userDataRoot, std::string_view targetVersion,
                UpdateCompletionOwner owner) override;
  // Moves any session but a successful one to "error" with `code`, retryable.
  void Fail(std::string_view userDataRoot, std::string_view targetVersion,
            std::string_view code) override;

  // The full user-data root / "update-session.json".
  static std::string StatePath(std::string_view userDataRoot);
  // "launcher" or "replacement"; ArgumentOutOfRangeException naming "owner" otherwise.
  static std::string_view OwnerName(UpdateCompletionOwner owner);
  // Now as Unix milliseconds, or previous + 1 when that is larger, so that every write
  // advances the value even when this clock lags the application's.
  static std::int64_t NextUpdatedAt(std::int64_t previous);

  // Binds the bytes (absent for the JSON literal null); the reader's JsonException for
  // malformed JSON or a member of the wrong type.
  static std::optional<UpdateSessionDocument> Parse(std::span<const std::uint8_t> bytes);
  static std::vector<std::uint8_t> Serialize(const UpdateSessionDocument& document);

 private:
  UpdateSessionDocument Read(std::string_view userDataRoot) const;
  void Write(std::string_view userDataRoot, const UpdateSessionDocument& document) const;
  static void EnsureTarget(const UpdateSessionDocument& document, std::string_view targetVersion);
  static bool HasValidCompletionBinding(const UpdateSessionDocument& document);

  std::shared_ptr<ILauncherFileSystem> fileSystem_;
  std::shared_ptr<ILauncherLog> log_;
  Leftovers leftovers_;
};

}  // namespace Vorn::Launcher
