#pragma once

// One HTTP GET whose whole body is read into memory while it is held between a minimum and
// a maximum size: the only defence against an oversized or truncated answer before the
// signature check sees the bytes. Nothing here retries or caches. The client's time-out
// bounds the whole operation, headers and body alike, so a body that stalls cannot hold the
// caller for ever.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Http.h"

namespace Vorn::Launcher::BoundedHttpResponse {

// A bounded read whose request has been started. Its transfer advances whenever any request
// of the same client is waited on, so several started reads download together.
class PendingRead {
 public:
  PendingRead(std::unique_ptr<Platform::IHttpPendingResponse> pending, std::int32_t minimum,
              std::int32_t maximum, Platform::CancellationToken cancellation);
  PendingRead(PendingRead&&) noexcept;
  PendingRead& operator=(PendingRead&&) noexcept;
  ~PendingRead();

  // Waits for the answer and reads its body; call once.
  std::vector<std::uint8_t> ReadAsync();

 private:
  std::unique_ptr<Platform::IHttpPendingResponse> pending_;
  std::int32_t minimum_;
  std::int32_t maximum_;
  Platform::CancellationToken cancellation_;
};

// Checks the arguments and starts the request without waiting for it. ArgumentException
// "The bounded response limits are invalid." for an address that is not absolute, a
// negative minimum or a maximum below the minimum (equal limits are fine).
PendingRead Start(Platform::IHttpClient& client, std::string_view uri, std::int32_t minimum,
                  std::int32_t maximum, const Platform::CancellationToken& cancellation);

// Start, then read: the whole body. Fails with the client's status error for a status
// outside 200 to 299, and with InvalidDataException "The update response length is
// invalid." (a declared length outside the limits), "The update response exceeds its size
// limit." or "The update response is shorter than required."; transport failures, time-outs
// and cancellation propagate unchanged. At most maximum + 1 body bytes are ever read.
std::vector<std::uint8_t> ReadAsync(Platform::IHttpClient& client, std::string_view uri,
                                    std::int32_t minimum, std::int32_t maximum,
                                    const Platform::CancellationToken& cancellation);

}  // namespace Vorn::Launcher::BoundedHttpResponse
