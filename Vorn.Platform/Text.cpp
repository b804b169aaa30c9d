/*
 * Provides ASCII-only case helpers, UTF-8 decoding and encoding, Unicode-aware trimming, hex
 * output, splitting and 32-bit integer parsing over string views. DecodeOne is the single
 * validator: IsValidUtf8, DecodeUtf8, IsNullOrWhiteSpace and Trim all walk the text through it,
 * and ToValidUtf8 pairs DecodeUtf8 with AppendUtf8 to replace each bad byte.
 */
#include "Vorn.Platform/Text.h"

#include <algorithm>
#include <limits>

namespace Vorn::Platform::Text {

char AsciiToLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char AsciiToUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiToLower(c);
  return result;
}

bool IsAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool IsAsciiHexDigit(char c) noexcept {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Case folding covers only A to Z, so the bytes of multi-byte UTF-8 characters must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Bytes compare as unsigned after lowering, so non-ASCII bytes sort after all ASCII; when one text
// is a prefix of the other the shorter sorts first, e.g. "AB" against "abc" gives -1.
int CompareIgnoreCase(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(AsciiToLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiToLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at `i`; returns its length, or 0 when it is invalid.
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& out) noexcept {
  // The caller must keep i below text.size(); only the lead byte is read before the sequence
  // length is known and checked against the text's end.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF; e.g. C0 80 decodes to 0, below
  // the two-byte minimum 0x80, so it is invalid.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
  char32_t ignored;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = DecodeOne(text, i, ignored);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(text, i, cp);
    // Each bad byte becomes one U+FFFD and decoding resumes at the next byte: E2 82 41 yields
    // FFFD, FFFD, 'A'.
    if (n == 0) {
      result.push_back(kReplacement);
      i += 1;
    } else {
      result.push_back(cp);
      i += n;
    }
  }
  return result;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF are written as U+FFFD, so every input yields a well-formed
  // sequence.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    // Four bytes for U+10000 and up, e.g. U+1F600 gives F0 9F 98 80.
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string ToValidUtf8(std::string_view text) {
  // Valid input is copied unchanged, skipping the decode-and-reencode pass.
  if (IsValidUtf8(text)) return std::string(text);
  std::string result;
  result.reserve(text.size() + 8);
  for (char32_t cp : DecodeUtf8(text)) AppendUtf8(result, cp);
  return result;
}

bool IsWhiteSpace(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The default branch covers U+2000 to U+200A in one range.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Empty text counts as whitespace; an invalid sequence makes the result false.
bool IsNullOrWhiteSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(text, i, cp);
    if (n == 0 || !IsWhiteSpace(cp)) return false;
    i += n;
  }
  return true;
}

// Returns a view into text, so it must not outlive the text; trimming stops at the first invalid
// sequence from either end.
std::string_view Trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeOne(text, begin, cp);
    if (n == 0 || !IsWhiteSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t n = DecodeOne(text, start, cp);
    // A stray continuation byte makes the found sequence end before end, or fail to decode, which
    // stops trimming there.
    if (n == 0 || start + n != end || !IsWhiteSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ToHexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string result;
  result.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0xA5 becomes "a5".
    result[2 * i] = kDigits[bytes[i] >> 4];
    result[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return result;
}

// Keeps empty parts: "a,,b" gives "a", "", "b", and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = text.find(separator, start);
    if (next == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, next - start));
    start = next + 1;
  }
}

std::string ToDecimal(std::int64_t value) { return std::to_string(value); }

namespace {

// Space and the ASCII controls tab through carriage return.
bool IsNumberWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::int32_t> TryParseInt32(std::string_view text) {
  while (!text.empty() && IsNumberWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberWhiteSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or whitespace-only text has no digits and fails.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // INT32_MAX + 1 is let through so "-2147483648" can be negated into range; the early stop also
    // keeps long digit strings from overflowing the 64-bit sum.
    if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // "2147483648" without a minus ends here as out of range.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace Vorn::Platform::Text
