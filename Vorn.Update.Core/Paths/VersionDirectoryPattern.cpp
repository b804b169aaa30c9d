#include "Vorn.Update.Core/Paths/VersionDirectoryPattern.h"

#include <algorithm>
#include <cstddef>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::VersionDirectoryPattern {
namespace {

namespace Text = Platform::Text;

bool IsLowerHex(char c) noexcept { return Text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

bool IsLowerHexOfLength(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && std::all_of(text.begin(), text.end(), IsLowerHex);
}

bool IsTailCharacter(char c) noexcept {
  return Text::IsAsciiLetter(c) || Text::IsAsciiDigit(c) || c == '.' || c == '-';
}

// Consumes one or more decimal digits from the front of `text`.
bool TakeNumber(std::string_view& text) noexcept {
  const auto end =
      std::find_if_not(text.begin(), text.end(), [](char c) { return Text::IsAsciiDigit(c); });
  const auto length = static_cast<std::size_t>(end - text.begin());
  if (length == 0) return false;
  text.remove_prefix(length);
  return true;
}

bool TakeCharacter(std::string_view& text, char expected) noexcept {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

// Consumes "N.N.N" from the front of `text`. The numbers are taken greedily, which is
// exact here: what may follow the last one ('-' or the end) is never a digit.
bool TakeThreeNumbers(std::string_view& text) noexcept {
  return TakeNumber(text) && TakeCharacter(text, '.') && TakeNumber(text) &&
         TakeCharacter(text, '.') && TakeNumber(text);
}

bool IsSemanticVersion(std::string_view name) noexcept {
  if (!TakeThreeNumbers(name)) return false;
  if (name.empty()) return true;
  if (!TakeCharacter(name, '-') || name.empty()) return false;
  return std::all_of(name.begin(), name.end(), IsTailCharacter);
}

bool IsTaggedCommit(std::string_view name) noexcept {
  return TakeCharacter(name, 'v') && TakeThreeNumbers(name) && TakeCharacter(name, '-') &&
         IsLowerHexOfLength(name, 40);
}

}  // namespace

bool IsMatch(std::string_view name) noexcept {
  return IsSemanticVersion(name) || IsLowerHexOfLength(name, 40) || IsLowerHexOfLength(name, 64) ||
         IsTaggedCommit(name);
}

}  // namespace Vorn::Update::Core::VersionDirectoryPattern
