/*
 * Implements the id rule (1 to 64 ASCII letters, digits, '-' or '_'), parses optional text against
 * it, and draws fresh ids from 16 random bytes written as lower-case hex.
 */
#include "Vorn.Update.Core/Paths/TransactionId.h"

#include <algorithm>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

namespace Text = Platform::Text;

namespace {

bool IsTransactionIdCharacter(char c) noexcept {
  return Text::IsAsciiLetter(c) || Text::IsAsciiDigit(c) || c == '-' || c == '_';
}

}  // namespace

bool TransactionId::IsValid(std::string_view text) noexcept {
  // The blank test is what refuses empty text, since all_of is true on an empty range; the length
  // cap keeps the id usable as one path segment.
  return !Text::IsNullOrWhiteSpace(text) && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), IsTransactionIdCharacter);
}

std::optional<TransactionId> TransactionId::TryParse(std::optional<std::string_view> text) {
  if (!text || !IsValid(*text)) return std::nullopt;
  return TransactionId(std::string(*text));
}

TransactionId TransactionId::New() {
  // 16 bytes give 32 hex digits, all letters or digits and under the 64 limit, so the value
  // satisfies IsValid.
  return TransactionId(Text::ToHexLower(Platform::Crypto::RandomBytes(16)));
}

}  // namespace Vorn::Update::Core
