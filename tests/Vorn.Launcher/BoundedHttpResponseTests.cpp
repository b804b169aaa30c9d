/*
 * Tests BoundedHttpResponse::ReadAsync, which fetches a URI and returns its body only when the
 * size lies between a minimum and a maximum. A scripted local server supplies responses with and
 * without a declared Content-Length, error statuses and a stalled body. A custom client with an
 * endless body measures how far the reader goes past the maximum, and a shared nginx server checks
 * the limits over a real HTTPS connection. The Read helper reduces each outcome to the body or a
 * "kind message" string, so each case compares one field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "Support/Bytes.h"
#include "Support/NginxServer.h"
#include "Support/ScriptedHttpServer.h"
#include "Vorn.Launcher/BoundedHttpResponse.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace Vorn::Platform;
using namespace Vorn::Testing;
using namespace std::chrono_literals;

namespace {

// The manifest size limit of 16 MiB, used as the upper bound in the manifest cases.
constexpr std::int32_t kManifestMaximum = 16'777'216;

// What a read ended with: the body, or the failure's kind and message.
struct Outcome {
  std::optional<std::vector<std::uint8_t>> body;
  std::string failure;
};

// HttpRequestException is caught before the general Exception and is reported by its status code,
// or 0 when there is none.
Outcome Read(IHttpClient& client, const std::string& uri, std::int32_t minimum,
             std::int32_t maximum) {
  try {
    return {BoundedHttpResponse::ReadAsync(client, uri, minimum, maximum, {}), ""};
  } catch (const HttpRequestException& failure) {
    return {std::nullopt,
            "HttpRequestException " + std::to_string(failure.StatusCode().value_or(0))};
  } catch (const Exception& failure) {
    return {std::nullopt, std::string(failure.Code()) + " " + failure.Message()};
  }
}

// A declared length outside the limits gives kLengthInvalid, while an undeclared body that ends
// short or runs long gives kTooShort or kTooLong.
const std::string kLengthInvalid = "InvalidDataException The update response length is invalid.";
const std::string kTooLong = "InvalidDataException The update response exceeds its size limit.";
const std::string kTooShort = "InvalidDataException The update response is shorter than required.";

}  // namespace

TEST(BoundedHttpResponse, HoldsTheBodyBetweenItsLimits) {
  // With OmitContentLength the server sends no length, so ReadAsync can only count the bytes it
  // receives.
  const auto undeclared = [](std::size_t size) {
    auto response = ScriptedResponse::Ok(std::string(size, 's'));
    response.OmitContentLength = true;
    return response;
  };
  const auto declared = [](std::size_t size) {
    return ScriptedResponse::Ok(std::string(size, 'd'));
  };
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::int32_t minimum;
    std::int32_t maximum;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"signature of 64 bytes", declared(64), 64, 64, ""},
      {"declared 63 bytes", declared(63), 64, 64, kLengthInvalid},
      {"declared 65 bytes", declared(65), 64, 64, kLengthInvalid},
      {"undeclared 64 bytes", undeclared(64), 64, 64, ""},
      {"undeclared 63 bytes", undeclared(63), 64, 64, kTooShort},
      {"undeclared 65 bytes", undeclared(65), 64, 64, kTooLong},
      {"declared empty manifest", declared(0), 1, kManifestMaximum, kLengthInvalid},
      {"undeclared empty manifest", undeclared(0), 1, kManifestMaximum, kTooShort},
      {"undeclared manifest at the maximum", undeclared(kManifestMaximum), 1, kManifestMaximum, ""},
      {"undeclared manifest one byte over", undeclared(kManifestMaximum + 1), 1, kManifestMaximum,
       kTooLong},
      {"a length that is not a number",
       [] {
         // Two Content-Length headers, with the server's own header left out, make the length
         // unusable, so the response is refused even though both values match the body.
         auto response = ScriptedResponse::Ok("abc");
         response.OmitContentLength = true;
         response.Headers = {{"Content-Length", "3"}, {"Content-Length", "3"}};
         return response;
       }(),
       1, 10, kLengthInvalid},
      {"not found", ScriptedResponse::WithStatus(404), 0, 10, "HttpRequestException 404"},
      {"server error", ScriptedResponse::WithStatus(503), 0, 10, "HttpRequestException 503"},
      {"a redirect", ScriptedResponse::WithStatus(302), 0, 10, "HttpRequestException 302"},
  };
  ScriptedHttpServer server;
  const auto client = CreateHttpClient();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own target, so a queued response is served only to its own request.
    const std::string target = "/case" + std::to_string(index++);
    server.Enqueue(target, c.response);
    // Status failures, including the 302 redirect, come back as HttpRequestException with that
    // status, so a redirect is not followed.
    const Outcome outcome = Read(*client, server.Url(target), c.minimum, c.maximum);
    EXPECT_EQ(outcome.failure, c.failure);
    // An empty expected failure means the read must succeed and return exactly the scripted body.
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome.body);
      EXPECT_TRUE(*outcome.body == Bytes(c.response.Body));
    }
  }
}

TEST(BoundedHttpResponse, RefusesLimitsThatCannotHold) {
  ScriptedHttpServer server;
  server.Serve("/file", ScriptedResponse::Ok("12345"));
  const auto client = CreateHttpClient();
  struct Case {
    const char* name;
    std::string uri;
    std::int32_t minimum;
    std::int32_t maximum;
  } cases[] = {
      {"relative address", "stable/manifest.json", 0, 10},
      {"no scheme", "//127.0.0.1/file", 0, 10},
      {"negative minimum", server.Url(), -1, 10},
      {"maximum below minimum", server.Url(), 6, 5},
  };
  // Relative and scheme-less addresses, a negative minimum and a maximum below the minimum each
  // throw ArgumentException.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      BoundedHttpResponse::ReadAsync(*client, c.uri, c.minimum, c.maximum, {});
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentException& failure) {
      EXPECT_STREQ(failure.what(), "The bounded response limits are invalid.");
    }
  }
  // No request reached the server, so the address and limits are checked before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
  // Equal limits are allowed: a 5-byte body with minimum and maximum both 5 comes back whole.
  EXPECT_EQ(BoundedHttpResponse::ReadAsync(*client, server.Url(), 5, 5, {}), Bytes("12345"));
}

TEST(BoundedHttpResponse, TheClientTimeOutBoundsTheWholeRead) {
  ScriptedHttpServer server;
  auto stalling = ScriptedResponse::Ok(std::string(100, 'm'));
  // The server stops after 10 of the 100 bytes, so only the client's timeout can end the read.
  stalling.StallAfter = 10;
  server.Serve("/file", stalling);
  HttpClientSettings settings;
  settings.Timeout = 400ms;
  const auto client = CreateHttpClient(settings);
  const auto started = SteadyClock::now();
  try {
    BoundedHttpResponse::ReadAsync(*client, server.Url(), 1, kManifestMaximum, {});
    FAIL() << "the stalled body was read";
  } catch (const OperationCanceledException& failure) {
    ASSERT_TRUE(failure.Inner());
    EXPECT_THROW(std::rethrow_exception(failure.Inner()), TimeoutException);
  }
  // Finishing well under 10 seconds shows the 400 ms timeout also covers the stalled body, not
  // only the wait for headers.
  EXPECT_LT(SteadyClock::now() - started, 10s);
}

namespace {

// An endless body without a declared length that counts what is taken from it. The
// scripted server cannot tell how much the reader took: the kernel buffers ahead of it.
class EndlessResponse final : public IHttpResponse {
 public:
  explicit EndlessResponse(std::size_t& taken) : taken_(taken) {}
  int StatusCode() const override { return 200; }
  const std::optional<std::string>& ContentLength() const override { return none_; }
  const std::optional<std::string>& ContentRange() const override { return none_; }
  // Each call fills the whole buffer and adds its size to taken_, so taken_ equals the total
  // number of bytes ReadAsync asked for.
  std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken&) override {
    std::memset(buffer.data(), 'e', buffer.size());
    taken_ += buffer.size();
    return buffer.size();
  }

 private:
  // The counter belongs to the client, so it outlives each response object that adds to it.
  std::size_t& taken_;
  std::optional<std::string> none_;
};

class EndlessPending final : public IHttpPendingResponse {
 public:
  explicit EndlessPending(std::size_t& taken) : taken_(taken) {}
  // Each response gets the same counter, so the total covers the whole request.
  std::unique_ptr<IHttpResponse> GetResponse(const CancellationToken&) override {
    return std::make_unique<EndlessResponse>(taken_);
  }

 private:
  std::size_t& taken_;
};

class EndlessBodyClient final : public IHttpClient {
 public:
  std::size_t taken = 0;
  // A 30-minute timeout keeps the client's time limit from ending the read before the size limit
  // does.
  SteadyClock::duration Timeout() const override { return std::chrono::minutes(30); }
  std::unique_ptr<IHttpPendingResponse> Start(const HttpRequest&) override {
    return std::make_unique<EndlessPending>(taken);
  }
  std::unique_ptr<IHttpResponse> Send(const HttpRequest& request,
                                      const CancellationToken& token) override {
    // Send is Start followed by GetResponse, so both paths count into the same total.
    return Start(request)->GetResponse(token);
  }
};

}  // namespace

TEST(BoundedHttpResponse, ReadsAtMostOneByteBeyondTheMaximum) {
  for (const std::int32_t maximum : {0, 64, 65'536, kManifestMaximum}) {
    SCOPED_TRACE(maximum);
    EndlessBodyClient client;
    EXPECT_THROW(BoundedHttpResponse::ReadAsync(client, "https://host/upload/x", 0, maximum, {}),
                 InvalidDataException);
    // For a maximum of 64 the reader takes 65 bytes: one byte past the limit is enough to know the
    // body is too long, and a maximum of 0 takes exactly 1.
    EXPECT_EQ(client.taken, static_cast<std::size_t>(maximum) + 1);
  }
}

TEST(BoundedHttpResponseNginx, AcceptsExactlyTheMaximumAndRefusesALongerDeclaredLength) {
  auto& nginx = NginxServer::Shared();
  // The server is shared between tests, so its upload folder is cleared before the files are
  // written.
  nginx.ClearUploadRoot();
  std::string content(kManifestMaximum, '\0');
  // The bytes vary with position instead of repeating one value, so a misplaced chunk shows up in
  // the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  nginx.WriteFile("exact", content);
  nginx.WriteFile("longer", content + "x");
  nginx.WriteFile("sig63", std::string(63, 'a'));
  nginx.WriteFile("sig64", std::string(64, 'b'));
  nginx.WriteFile("sig65", std::string(65, 'c'));
  HttpClientSettings settings;
  // The client is told to accept the authority that signed the nginx server's test certificate.
  settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
  const auto client = CreateHttpClient(settings);
  const std::string base = NginxServer::BaseAddress();

  // A declared body of exactly the maximum is accepted, while one byte more is refused as an
  // invalid length because nginx declares it.
  const Outcome exact = Read(*client, base + "exact", 1, kManifestMaximum);
  EXPECT_EQ(exact.failure, "");
  EXPECT_TRUE(exact.body == Bytes(content));
  EXPECT_EQ(Read(*client, base + "longer", 1, kManifestMaximum).failure, kLengthInvalid);

  // With 64-byte limits, declared lengths of 63 and 65 fail on length, 64 returns the body, and a
  // missing file gives a 404.
  EXPECT_EQ(Read(*client, base + "sig63", 64, 64).failure, kLengthInvalid);
  EXPECT_EQ(Read(*client, base + "sig65", 64, 64).failure, kLengthInvalid);
  EXPECT_EQ(Read(*client, base + "sig64", 64, 64).body, Bytes(std::string(64, 'b')));
  EXPECT_EQ(Read(*client, base + "missing", 64, 64).failure, "HttpRequestException 404");
}
