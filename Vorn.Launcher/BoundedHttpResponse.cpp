/*
 * Performs the bounded GET in two steps. Start checks the address and limits, folds the client's
 * time-out into the cancellation token and starts the request without waiting for it. The returned
 * PendingRead later waits for the response and reads the body. The body is checked against the
 * limits twice: first through any declared Content-Length, then by counting the bytes actually
 * received. Each read is capped so that at most one byte beyond the maximum is ever requested.
 * PendingRead owns the pending response until its single read and holds nothing afterwards.
 */
#include "Vorn.Launcher/BoundedHttpResponse.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::BoundedHttpResponse {

using namespace Vorn::Platform;

namespace {

// Size of the reused read buffer, and the cap on the result's initial reservation, so a large
// maximum allocates nothing up front.
constexpr std::size_t kReadBufferSize = 65'536;

// An absolute address starts with a scheme: a letter, then letters, digits, '+', '-' or
// '.', then ':'.
bool IsAbsoluteUri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !Text::IsAsciiLetter(uri[0])) return false;
  return std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return Text::IsAsciiLetter(c) || Text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A declared length is decimal digits only; anything else is no usable length at all.
std::optional<std::int64_t> ParseContentLength(std::string_view text) {
  // At most 18 digits keeps value * 10 + digit below the int64 maximum, about 9.2e18. A longer
  // text is refused even when it is a zero-padded small number.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!Text::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

CancellationToken WithClientTimeout(const CancellationToken& cancellation,
                                    SteadyClock::duration timeout) {
  const auto now = SteadyClock::now();
  // If now + timeout would pass the clock's largest time point, the token is returned without a
  // deadline instead of overflowing.
  if (timeout >= SteadyClock::time_point::max() - now) return cancellation;
  return cancellation.WithDeadline(now + timeout);
}

}  // namespace

PendingRead::PendingRead(std::unique_ptr<IHttpPendingResponse> pending, std::int32_t minimum,
                         std::int32_t maximum, CancellationToken cancellation)
    : pending_(std::move(pending)),
      minimum_(minimum),
      maximum_(maximum),
      cancellation_(std::move(cancellation)) {}

PendingRead::PendingRead(PendingRead&&) noexcept = default;
PendingRead& PendingRead::operator=(PendingRead&&) noexcept = default;
PendingRead::~PendingRead() = default;

std::vector<std::uint8_t> PendingRead::ReadAsync() {
  // A second call, or a call on a moved-from object, finds pending_ empty.
  if (!pending_) throw InvalidOperationException("The bounded response was already read.");
  // The response and its transfer end with this operation, in every outcome.
  const std::unique_ptr<IHttpPendingResponse> pending = std::move(pending_);
  const std::unique_ptr<IHttpResponse> response = pending->GetResponse(cancellation_);
  EnsureSuccess(*response);
  // A response without Content-Length is allowed and checked only by counting bytes. With limits
  // 10..100, a declared "150" or "1e2" fails before any body is read.
  if (const auto& declared = response->ContentLength()) {
    const auto length = ParseContentLength(*declared);
    if (!length || *length > maximum_ || *length < minimum_) {
      throw InvalidDataException("The update response length is invalid.");
    }
  }

  std::vector<std::uint8_t> held;
  held.reserve(std::min<std::size_t>(static_cast<std::size_t>(maximum_), kReadBufferSize));
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  for (;;) {
    // One byte more than still fits tells an oversized body without reading further.
    const std::int64_t room =
        static_cast<std::int64_t>(maximum_) - static_cast<std::int64_t>(held.size()) + 1;
    if (room > std::numeric_limits<std::int32_t>::max()) {
      throw OverflowException("Arithmetic operation resulted in an overflow.");
    }
    const auto request = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(room));
    const std::size_t read =
        response->Read(std::span<std::uint8_t>(buffer.data(), request), cancellation_);
    // A read of zero bytes marks the end of the body.
    if (read == 0) break;
    if (held.size() + read > static_cast<std::size_t>(maximum_)) {
      throw InvalidDataException("The update response exceeds its size limit.");
    }
    held.insert(held.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
  }
  // The minimum can only be judged once the body has ended, since a short declared length was
  // already refused above.
  if (held.size() < static_cast<std::size_t>(minimum_)) {
    throw InvalidDataException("The update response is shorter than required.");
  }
  return held;
}

PendingRead Start(IHttpClient& client, std::string_view uri, std::int32_t minimum,
                  std::int32_t maximum, const CancellationToken& cancellation) {
  if (!IsAbsoluteUri(uri) || minimum < 0 || maximum < minimum) {
    throw ArgumentException("The bounded response limits are invalid.");
  }
  // The client's time-out bounds its wait for the headers; the same deadline bounds every
  // body read here, so that the whole operation is bounded.
  CancellationToken bounded = WithClientTimeout(cancellation, client.Timeout());
  // With no RangeFrom, the whole body is requested from its start.
  auto pending = client.Start(HttpRequest{.Url = std::string(uri), .RangeFrom = std::nullopt});
  // Ownership of the started transfer moves into the PendingRead together with the
  // deadline-bearing token.
  return PendingRead(std::move(pending), minimum, maximum, std::move(bounded));
}

std::vector<std::uint8_t> ReadAsync(IHttpClient& client, std::string_view uri, std::int32_t minimum,
                                    std::int32_t maximum, const CancellationToken& cancellation) {
  // The temporary PendingRead is read at once and destroyed when the call returns.
  return Start(client, uri, minimum, maximum, cancellation).ReadAsync();
}

}  // namespace Vorn::Launcher::BoundedHttpResponse
