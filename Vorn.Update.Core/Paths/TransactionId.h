#pragma once

// The id of one update transaction: 1 to 64 ASCII letters, digits, '-' and '_'. It names
// the staging directory, the journal, the backup and the launcher's hand-off files, so a
// value of this type is always safe as a single path segment.

#include <optional>
#include <string>
#include <string_view>

namespace Vorn::Update::Core {

class TransactionId {
 public:
  // The one rule for the id's text.
  static bool IsValid(std::string_view text) noexcept;
  // The id spelled by `text`, or nothing when `text` is absent or breaks the rule; each
  // boundary raises its own message for nothing.
  static std::optional<TransactionId> TryParse(std::optional<std::string_view> text);
  // A fresh id for a new transaction: a random 128-bit identifier as 32 lower-case hex
  // digits.
  static TransactionId New();

  const std::string& Text() const noexcept { return text_; }

  friend bool operator==(const TransactionId&, const TransactionId&) = default;

 private:
  explicit TransactionId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace Vorn::Update::Core
