#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace Vorn::Launcher
