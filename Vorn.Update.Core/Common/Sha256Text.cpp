/*
 * Checks and builds the text form of SHA-256 digests: IsValid is the one form rule, TryParse keeps
 * an accepted text with its letter case as given, FromDigest writes lower-case hex, and Matches
 * compares a digest's lower-case hex to a text ignoring case.
 */
#include "Vorn.Update.Core/Common/Sha256Text.h"

#include <algorithm>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

namespace Text = Platform::Text;

namespace {

constexpr std::size_t DigitCount = 64;

bool IsLowerHexDigit(char c) noexcept { return Text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool Sha256Text::IsValid(std::string_view text, Letters letters) noexcept {
  // A digest is 32 bytes, two hex digits each; the cheap length test runs before any character is
  // scanned.
  if (text.size() != DigitCount) return false;
  // With LowerCase, "A"-"F" fail; EitherCase accepts both cases.
  return letters == Letters::LowerCase
             ? std::all_of(text.begin(), text.end(), IsLowerHexDigit)
             : std::all_of(text.begin(), text.end(), Text::IsAsciiHexDigit);
}

std::optional<Sha256Text> Sha256Text::TryParse(std::optional<std::string_view> text,
                                               Letters letters) {
  if (!text || !IsValid(*text, letters)) return std::nullopt;
  return Sha256Text(std::string(*text));
}

Sha256Text Sha256Text::FromDigest(const Platform::Crypto::Sha256Digest& digest) {
  return Sha256Text(Text::ToHexLower(digest));
}

bool Sha256Text::Matches(const Platform::Crypto::Sha256Digest& digest, std::string_view text) {
  // Case is ignored so an upper-case hash in a manifest still verifies the file.
  return Text::EqualsIgnoreCase(Text::ToHexLower(digest), text);
}

}  // namespace Vorn::Update::Core
