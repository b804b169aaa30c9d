#pragma once

// Text helpers. All text is UTF-8 in std::string. Comparison without regard to
// case folds the ASCII letters only; every other character compares exactly.
// Ordinal comparison is plain byte order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform::Text {

char AsciiToLower(char c) noexcept;
char AsciiToUpper(char c) noexcept;
std::string AsciiLower(std::string_view text);
bool IsAsciiLetter(char c) noexcept;
bool IsAsciiDigit(char c) noexcept;
bool IsAsciiHexDigit(char c) noexcept;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) noexcept;
// <0, 0, >0 like strcmp, over ASCII-folded bytes.
int CompareIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Orders and hashes text without regard to ASCII case, for ordered and unordered containers.
struct LessIgnoreCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return CompareIgnoreCase(a, b) < 0;
  }
};

// Whether the text is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text) noexcept;

// Replaces every invalid UTF-8 sequence by U+FFFD, so that text we write is always valid.
std::string ToValidUtf8(std::string_view text);

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t codePoint);

// Unicode white space (the White_Space property).
bool IsWhiteSpace(char32_t codePoint) noexcept;
// Empty, or only Unicode white space after decoding.
bool IsNullOrWhiteSpace(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string_view Trim(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string ToHexLower(std::span<const std::uint8_t> bytes);

// Splits on one separator character; empty pieces are kept.
std::vector<std::string_view> Split(std::string_view text, char separator);

// Decimal text of a number, culture-invariant.
std::string ToDecimal(std::int64_t value);

// A signed 32-bit decimal number as culture-invariant integer parsing reads it: white space
// (tab to carriage return, the blank) allowed before and after, one leading '+' or '-';
// absent for anything else or a value out of range.
std::optional<std::int32_t> TryParseInt32(std::string_view text);

}  // namespace Vorn::Platform::Text
