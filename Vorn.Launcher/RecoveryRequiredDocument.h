#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace Vorn::Launcher
