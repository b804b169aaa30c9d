#include "Vorn.Update.Core/Common/Sha256Text.h"

#include <algorithm>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::Sha256Text {

namespace Text = Platform::Text;

namespace {

constexpr std::size_t DigitCount = 64;

bool IsLowerHexDigit(char c) noexcept { return Text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsValid(std::string_view text, Letters letters) noexcept {
  if (text.size() != DigitCount) return false;
  return letters == Letters::LowerCase
             ? std::all_of(text.begin(), text.end(), IsLowerHexDigit)
             : std::all_of(text.begin(), text.end(), Text::IsAsciiHexDigit);
}

bool Matches(const Platform::Crypto::Sha256Digest& digest, std::string_view text) {
  return Text::EqualsIgnoreCase(Text::ToHexLower(digest), text);
}

}  // namespace Vorn::Update::Core::Sha256Text
