#pragma once

#include <memory>

#include "Vorn.Platform/Http.h"

namespace Vorn::Platform::Curl {

// The HTTP client over one libcurl multi handle. Every request is an easy handle on that
// multi handle, driven only while the caller waits for some request of this client, on the
// caller's thread; nothing runs in between. Not for use from two threads at once.
class CurlHttpClient final : public IHttpClient {
 public:
  explicit CurlHttpClient(const HttpClientSettings& settings);
  ~CurlHttpClient() override;

  SteadyClock::duration Timeout() const override;
  std::unique_ptr<IHttpPendingResponse> Start(const HttpRequest& request) override;
  std::unique_ptr<IHttpResponse> Send(const HttpRequest& request,
                                      const CancellationToken& token) override;

  // Shared with the requests, which may outlive the client object.
  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace Vorn::Platform::Curl
