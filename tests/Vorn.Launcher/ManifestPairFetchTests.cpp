/*
 * Tests ManifestPairFetch against a scripted local server and a shared nginx server. The tests
 * cover resolving document URLs below a base address, overlapping the manifest and signature
 * requests, refusing content encodings that were not requested, and which failure is reported when
 * both documents fail. The Failure helper turns one fetch into a single comparable string, empty
 * on success, so each table row compares one value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Bytes.h"
#include "Support/NginxServer.h"
#include "Support/ScriptedHttpServer.h"
#include "Vorn.Launcher/ManifestPairFetch.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace Vorn::Platform;
using namespace Vorn::Testing;
using namespace std::chrono_literals;

namespace {

// The failure's kind and message, with the status of a status error.
std::string Failure(IHttpClient& client, const std::string& baseAddress) {
  // An empty result means the fetch returned normally; any exception type not caught below escapes
  // and fails the test.
  try {
    ManifestPairFetch::FetchAsync(client, baseAddress, {});
    return "";
  } catch (const HttpRequestException& failure) {
    // Only the status is kept, with 0 when none is present, so a missing file compares as
    // "HttpRequestException 404" regardless of the message text.
    return "HttpRequestException " + std::to_string(failure.StatusCode().value_or(0));
  } catch (const Exception& failure) {
    return std::string(failure.Code()) + " " + failure.Message();
  }
}

}  // namespace

TEST(ManifestPairFetch, ResolvesDocumentsBeneathTheBaseAddress) {
  struct Case {
    const char* base;
    const char* expected;
  } cases[] = {
      {"https://updates.vorn.invalid/upload/", "https://updates.vorn.invalid/upload/stable/x"},
      {"https://h:8443/a/upload/", "https://h:8443/a/upload/stable/x"},
      {"https://h/upload/?channel=1#top", "https://h/upload/stable/x"},
      {"https://h/upload", "https://h/stable/x"},
      {"https://h", "https://h/stable/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManifestPairFetch::Resolve(c.base, "stable/x"), c.expected) << c.base;
  }
}

TEST(ManifestPairFetch, StartsBothRequestsBeforeAwaitingEither) {
  ScriptedHttpServer server;
  auto manifest = ScriptedResponse::Ok("{\"manifest\":true}");
  // Both answers are held back one second before their headers, so one-after-the-other requests
  // would reach the server about a second apart.
  manifest.HeaderDelay = 1s;
  server.Enqueue("/upload/stable/manifest.json", manifest);
  auto signature = ScriptedResponse::Ok(std::string(64, 's'));
  signature.HeaderDelay = 1s;
  server.Enqueue("/upload/stable/manifest.sig", signature);
  const auto client = CreateHttpClient();

  const ManifestPair pair = ManifestPairFetch::FetchAsync(*client, server.BaseAddress(), {});
  EXPECT_EQ(pair.Manifest, Bytes("{\"manifest\":true}"));
  EXPECT_EQ(pair.Signature, Bytes(std::string(64, 's')));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request arrived before the other was answered: they ran at the same time.
  for (const auto& request : requests) ASSERT_TRUE(request.Answered);
  // If the fetch awaited the manifest before sending the second request, requests[1] would arrive
  // after requests[0] was answered and this would fail.
  EXPECT_LT(requests[1].Arrival, *requests[0].Answered);
}

// The cases show that " Identity" with a leading space and different case counts as identity, and
// that when both documents are encoded the manifest's encoding, x-gzip, is named.
TEST(ManifestPairFetch, RefusesADocumentInAnEncodingItDidNotAskForOnItsOneRequest) {
  const std::string manifest = "{\"schemaVersion\":1}";
  const std::string signature(64, 's');
  const auto refused = [](const std::string& encoding) {
    return "InvalidDataException The update server sent a response with the content encoding '" +
           encoding + "', which was not requested.";
  };
  struct Case {
    const char* name;
    // The Content-Encoding of each document; absent for none.
    std::optional<std::string> manifest;
    std::optional<std::string> signature;
    std::string failure;
  } cases[] = {
      {"neither declared", std::nullopt, std::nullopt, ""},
      {"both identity", "identity", " Identity", ""},
      {"the manifest in gzip", "gzip", std::nullopt, refused("gzip")},
      {"the signature in br", std::nullopt, "br", refused("br")},
      {"both encoded", "x-gzip", "gzip", refused("x-gzip")},
  };
  const auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case: the request that a failure leaves unfinished may
    // still reach the server after the fetch has ended, and must not count for the next.
    ScriptedHttpServer server;
    // A header is added only when the case gives an encoding, so "neither declared" sends no
    // Content-Encoding at all.
    const auto answer = [](const std::string& body, const std::optional<std::string>& encoding) {
      auto response = ScriptedResponse::Ok(body);
      if (encoding) response.Headers = {{"Content-Encoding", *encoding}};
      return response;
    };
    server.Serve("/upload/stable/manifest.json", answer(manifest, c.manifest));
    server.Serve("/upload/stable/manifest.sig", answer(signature, c.signature));
    EXPECT_EQ(Failure(*client, server.BaseAddress()), c.failure);
    // The signature's request may not have gone out when the manifest's failure ends the
    // fetch; no document is asked for twice.
    std::vector<std::string> targets;
    for (const auto& request : server.Requests()) {
      targets.push_back(request.Target);
      // Every request that reached the server must have asked for the identity encoding.
      EXPECT_TRUE(std::find(request.Headers.begin(), request.Headers.end(),
                            std::pair<std::string, std::string>("Accept-Encoding", "identity")) !=
                  request.Headers.end())
          << request.Target;
    }
    std::sort(targets.begin(), targets.end());
    // After sorting, unique returning end means no target occurs twice.
    EXPECT_EQ(std::unique(targets.begin(), targets.end()), targets.end());
    // Only the manifest must have been requested; in failing cases the signature request may never
    // have gone out.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/upload/stable/manifest.json"),
              targets.end());
  }
}

// Uses the shared nginx server, trusting its authority certificate. A 64-byte signature passes and
// 65 bytes fails on length. In "both failing" the oversized manifest's length failure is reported
// rather than the missing signature's 404.
TEST(ManifestPairFetchNginx, FailsWithTheSignaturesFailureOrTheManifestsWhenBothFail) {
  auto& nginx = NginxServer::Shared();
  HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
  const auto client = CreateHttpClient(settings);
  const std::string base = NginxServer::BaseAddress();
  const std::string manifest = "{\"schemaVersion\":1}";
  // One byte over the manifest limit, so this manifest alone fails the length check.
  const std::string oversized(ManifestPairFetch::MaximumManifestBytes + 1, 'o');
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    std::optional<std::string> signature;
    std::string failure;
  } cases[] = {
      {"both present", manifest, std::string(64, 's'), ""},
      {"signature missing", manifest, std::nullopt, "HttpRequestException 404"},
      {"signature of 65 bytes", manifest, std::string(65, 's'),
       "InvalidDataException The update response length is invalid."},
      {"manifest missing", std::nullopt, std::string(64, 's'), "HttpRequestException 404"},
      {"both failing", oversized, std::nullopt,
       "InvalidDataException The update response length is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps one case's files from serving the next; a document the case leaves out
    // is then a 404.
    nginx.ClearUploadRoot();
    if (c.manifest) nginx.WriteFile("stable/manifest.json", *c.manifest);
    if (c.signature) nginx.WriteFile("stable/manifest.sig", *c.signature);
    EXPECT_EQ(Failure(*client, base), c.failure);
  }
  // A final fetch of a valid pair checks that both returned byte strings equal the files exactly.
  nginx.ClearUploadRoot();
  nginx.WriteFile("stable/manifest.json", manifest);
  nginx.WriteFile("stable/manifest.sig", std::string(64, 's'));
  const ManifestPair pair = ManifestPairFetch::FetchAsync(*client, base, {});
  EXPECT_EQ(pair, (ManifestPair{Bytes(manifest), Bytes(std::string(64, 's'))}));
}
