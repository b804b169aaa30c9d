/*
 * Checks a response's status and its Content-Encoding headers. A status outside 200 to 299 throws
 * HttpRequestException, and any encoding other than identity throws InvalidDataException. The
 * second message quotes the header values through QuotedEncoding, which trims, joins, bounds and
 * masks them before they reach a message.
 */
#include "Vorn.Platform/Http.h"

#include <string>
#include <string_view>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform {

namespace {

// Enough for any coding a server names; the rest of a longer value adds nothing to a log.
constexpr std::size_t kLongestQuotedEncoding = 64;

// Blanks as HTTP allows them around a field value.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Example: "gzip" and " br" become "gzip, br". "..." is added only when the joined text has a 65th
// byte, so a value of exactly 64 bytes is quoted whole.
std::string QuotedEncoding(std::span<const std::string> contentEncodings) {
  std::string joined;
  for (std::size_t i = 0; i < contentEncodings.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += TrimBlanks(contentEncodings[i]);
  }
  std::string quoted;
  for (const char c : joined) {
    if (quoted.size() == kLongestQuotedEncoding) {
      quoted += "...";
      break;
    }
    // char may be signed, so a byte of 0x80 or more compares as negative and is replaced as well.
    quoted += c >= 0x20 && c <= 0x7e ? c : '?';
  }
  return quoted;
}

}  // namespace

bool IsSuccessStatusCode(int statusCode) noexcept { return statusCode >= 200 && statusCode <= 299; }

void EnsureSuccess(const IHttpResponse& response) {
  const int status = response.StatusCode();
  if (IsSuccessStatusCode(status)) return;
  throw HttpRequestException(
      "Response status code does not indicate success: " + std::to_string(status) + ".", status);
}

bool IsIdentityEncoding(std::span<const std::string> contentEncodings) noexcept {
  // No header at all leaves the body as sent.
  if (contentEncodings.empty()) return true;
  // Two headers are refused even when each says identity.
  if (contentEncodings.size() > 1) return false;
  const std::string_view value = TrimBlanks(contentEncodings.front());
  // A header whose value is empty or only blanks counts as identity.
  return value.empty() || Text::EqualsIgnoreCase(value, "identity");
}

void EnsureIdentityEncoding(std::span<const std::string> contentEncodings) {
  if (IsIdentityEncoding(contentEncodings)) return;
  throw InvalidDataException("The update server sent a response with the content encoding '" +
                             QuotedEncoding(contentEncodings) + "', which was not requested.");
}

}  // namespace Vorn::Platform
