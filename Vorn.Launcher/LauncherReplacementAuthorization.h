#pragma once

#include <optional>
#include <string>

namespace Vorn::Launcher {

// Which staged executable may replace which installed entry point for which update: the
// content of the authorization document. A member is absent when the document leaves it
// out; one written by the launcher always has the first four.
struct LauncherReplacementAuthorization {
  // Full path of the staged executable allowed to perform the replacement.
  std::optional<std::string> Source;
  // Full path of the entry point that it may replace.
  std::optional<std::string> Target;
  std::optional<std::string> TransactionId;
  // The source's expected SHA-256, 64 lower-case hex digits.
  std::optional<std::string> Sha256;
  // The completion metadata, both present or both absent: the user-data root whose
  // update-session document the replacement completes, and that session's product version.
  std::optional<std::string> UserData;
  std::optional<std::string> TargetVersion;

  bool operator==(const LauncherReplacementAuthorization&) const = default;
};

}  // namespace Vorn::Launcher
