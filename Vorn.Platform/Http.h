#pragma once

// HTTP GET for the update server: HTTP/1.1, http and https only, no content decoding, no
// retries, redirects answered as they are (never followed). A request is answered as soon
// as the headers of its final response have arrived, whatever the status; the body is then
// pulled piece by piece. Every request of one client runs on that client's single transfer
// engine, so whichever request the caller waits on also moves the others along: two
// requests started together download together on one thread.
//
// Every request says "Accept-Encoding: identity": the callers size and hash the bytes
// exactly as they arrive, so a successful response in any other content encoding is refused
// at its headers.
//
// Time limits are cancellation tokens with deadlines. The client's own time-out is a
// deadline counted from the start of each request that bounds the wait for its headers;
// every body read is bounded only by the token its caller passes, so a long but steady
// download is never cut off by the client.
//
// Failures:
//   - no final headers because of the transport (refused connection, TLS refusal, reset,
//     malformed answer): HttpRequestException without a status;
//   - a deadline passed: OperationCanceledException with a TimeoutException inside (a
//     cancelled token without a passed deadline: OperationCanceledException alone);
//   - the body breaks off (a declared length not reached, a broken chunked stream, a reset):
//     IOException, after every byte that did arrive has been read;
//   - a status from 200 to 299 with a content encoding other than identity (see
//     IsIdentityEncoding): InvalidDataException naming it, from the wait for the headers; the
//     transfer ends there, so no byte of that body is ever handed out. Other statuses are
//     answered whatever their encoding: their body is no content, and their status says more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Cancellation.h"

namespace Vorn::Platform {

struct HttpRequest {
  // An absolute http or https address.
  std::string Url;
  // When present, asks for the open range "bytes=N-" (never a closed range).
  std::optional<std::int64_t> RangeFrom;

  bool operator==(const HttpRequest&) const = default;
};

// A response whose final headers have arrived; the body is read from it.
class IHttpResponse {
 public:
  virtual ~IHttpResponse() = default;

  virtual int StatusCode() const = 0;
  // Header values exactly as sent (surrounding blanks removed; repeated headers joined by
  // ", "), absent when the header was not sent. The caller parses them.
  virtual const std::optional<std::string>& ContentLength() const = 0;
  virtual const std::optional<std::string>& ContentRange() const = 0;

  // Waits until at least one body byte is there (or the body has ended), then copies as
  // many as are there, up to the buffer's size. Returns 0 at the clean end of the body, and
  // again on every later call. The wait is bounded by `token` alone.
  virtual std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token) = 0;
};

// A request that has been started and whose response headers have not been awaited yet.
// Its transfer advances whenever any request of the same client is waited on.
class IHttpPendingResponse {
 public:
  virtual ~IHttpPendingResponse() = default;

  // Waits for the final response headers, bounded by `token` and by the client's time-out
  // counted from the start of the request. Call at most once.
  virtual std::unique_ptr<IHttpResponse> GetResponse(const CancellationToken& token) = 0;
};

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;

  // The client's time-out, counted from the start of each request.
  virtual SteadyClock::duration Timeout() const = 0;

  // Starts a GET at once (the time-out starts now) and returns without waiting.
  virtual std::unique_ptr<IHttpPendingResponse> Start(const HttpRequest& request) = 0;

  // Start, then GetResponse.
  virtual std::unique_ptr<IHttpResponse> Send(const HttpRequest& request,
                                              const CancellationToken& token) = 0;
};

struct HttpClientSettings {
  SteadyClock::duration Timeout = std::chrono::minutes(30);
  // PEM certificates of authorities trusted in addition to the system's store; empty for
  // the system's store alone. Nothing in the environment changes what is trusted.
  std::vector<std::uint8_t> ExtraCertificateAuthorities;

  bool operator==(const HttpClientSettings&) const = default;
};

// The platform's client. Invalid PEM in the settings throws ArgumentException.
std::unique_ptr<IHttpClient> CreateHttpClient(const HttpClientSettings& settings = {});

// Success is a status from 200 to 299.
bool IsSuccessStatusCode(int statusCode) noexcept;

// Throws HttpRequestException carrying the status unless it is a success status.
void EnsureSuccess(const IHttpResponse& response);

// Whether the Content-Encoding headers of a response (one value per header, as sent) leave
// its body as it is: no header, or one whose value is empty or "identity", without regard to
// ASCII case and with blanks around it ignored. Any other coding, a list of codings and a
// repeated header are not.
bool IsIdentityEncoding(std::span<const std::string> contentEncodings) noexcept;

// Throws InvalidDataException quoting the encoding unless IsIdentityEncoding. The quote is
// the values joined by ", ", bounded in length, with every byte that is not printable ASCII
// replaced: it comes from the server and goes to logs.
void EnsureIdentityEncoding(std::span<const std::string> contentEncodings);

// The address that `reference` names when read against the absolute address `base`, as the
// HTTP library's URL parser resolves it: dot segments removed, scheme written in lower case,
// an empty path written as "/", characters that cannot stand in a URL percent-encoded.
// FormatException when the parser refuses either text.
std::string ResolveUrl(std::string_view base, std::string_view reference);

}  // namespace Vorn::Platform
