/*
 * Exercises the HTTP client from CreateHttpClient, first against a ScriptedHttpServer whose
 * answers each test queues, then over TLS against a shared nginx. Send returns once the headers
 * arrive, and Start with GetResponse splits that into two steps. Each Read takes its own
 * cancellation token and returns zero at the end of the body. The tests cover how statuses,
 * ranges, lengths and encodings surface, how a clean end of a body differs from a broken one, and
 * which failures carry no status. They also cover what the client time-out bounds, two requests in
 * flight at once, close-on-exec sockets and certificate trust.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "Support/NginxServer.h"
#include "Support/ScriptedHttpServer.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Text.h"

using namespace Vorn::Platform;
using namespace Vorn::Testing;
using namespace std::chrono_literals;

namespace {

// Reads until Read returns zero, the end of the body, with each Read capped at pieceSize bytes; a
// read failure propagates to the caller.
std::string ReadAll(IHttpResponse& response, const CancellationToken& token = {},
                    std::size_t pieceSize = 65536) {
  std::string body;
  std::vector<std::uint8_t> buffer(pieceSize);
  while (const std::size_t count = response.Read(buffer, token)) {
    body.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  return body;
}

// Tells a time-out from a plain cancellation: in these tests a time-out is an
// OperationCanceledException whose inner exception is a TimeoutException. Rethrowing the stored
// exception_ptr is how its type is tested; a missing inner exception or any other type gives
// false.
bool HasTimeoutInside(const OperationCanceledException& failure) {
  if (!failure.Inner()) return false;
  try {
    std::rethrow_exception(failure.Inner());
  } catch (const TimeoutException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Seeded, so each run produces the same bytes; each byte is the low eight bits of a 32-bit draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// An empty RangeFrom sends no Range header, as SendsAnOpenRangeOnlyWhenAsked checks.
HttpRequest Get(const std::string& url) { return HttpRequest{.Url = url, .RangeFrom = {}}; }

HttpClientSettings WithTimeout(SteadyClock::duration timeout) {
  HttpClientSettings settings;
  settings.Timeout = timeout;
  return settings;
}

// Certificates for the client to trust; RefusesExtraAuthoritiesThatAreNotCertificates shows that
// malformed ones are rejected when the client is created.
HttpClientSettings Trusting(std::vector<std::uint8_t> authorities) {
  HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = std::move(authorities);
  return settings;
}

}  // namespace

TEST(HttpClient, AnswersEveryStatusAtItsHeadersAndLeavesTheVerdictToTheCaller) {
  ScriptedHttpServer server;
  // Successes, redirects, client errors and server errors, each queued in turn on the same target
  // and taken in that order.
  const int statuses[] = {200, 204, 206, 299, 301, 302, 404, 408, 416, 429, 500, 503};
  for (const int status : statuses) {
    auto response = ScriptedResponse::WithStatus(status);
    // A 204 carries no body, so it gets an empty one.
    response.Body = status == 204 ? "" : "body of " + std::to_string(status);
    // A redirect is answered as it is, never followed.
    response.Headers = {{"Location", server.Url("/elsewhere")}};
    server.Enqueue("/file", response);
  }
  const auto client = CreateHttpClient();
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    // server.Url() without a path reaches /file, as the check on every recorded target shows.
    const auto response = client->Send(Get(server.Url()), {});
    EXPECT_EQ(response->StatusCode(), status);
    EXPECT_EQ(ReadAll(*response), status == 204 ? "" : "body of " + std::to_string(status));
    // EnsureSuccess passes the 2xx statuses here and throws HttpRequestException carrying the
    // status for the rest, redirects included.
    if (status >= 200 && status <= 299) {
      EXPECT_NO_THROW(EnsureSuccess(*response));
    } else {
      try {
        EnsureSuccess(*response);
        ADD_FAILURE() << "no failure";
      } catch (const HttpRequestException& failure) {
        EXPECT_EQ(failure.StatusCode(), status);
      }
    }
  }
  for (const auto& request : server.Requests()) EXPECT_EQ(request.Target, "/file");
  // One request per status means that no redirect was followed and no request was retried.
  EXPECT_EQ(server.Requests().size(), std::size(statuses));
}

TEST(HttpClient, ReturnsAtTheHeadersAndBoundsEachBodyReadByTheCallersToken) {
  ScriptedHttpServer server;
  auto stalling = ScriptedResponse::Ok(std::string(1000, 'a') + std::string(1000, 'b'));
  // The server sends the first 1000 bytes, the 'a's, and then holds the connection open without
  // sending more.
  stalling.StallAfter = 1000;
  server.Enqueue("/file", stalling);
  const auto client = CreateHttpClient();

  const auto response = client->Send(Get(server.Url()), {});
  EXPECT_EQ(response->StatusCode(), 200);
  std::string first;
  std::vector<std::uint8_t> buffer(4096);
  // A single Read may return less than was asked for, so it loops until all 1000 bytes have come,
  // each read under a fresh five-second token.
  while (first.size() < 1000) {
    const std::size_t count = response->Read(buffer, CancellationToken().WithTimeout(5s));
    ASSERT_GT(count, 0u);
    first.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  EXPECT_EQ(first, std::string(1000, 'a'));
  try {
    // The 200 ms token bounds this read alone, which must end in cancellation with a
    // TimeoutException inside rather than return.
    response->Read(buffer, CancellationToken().WithTimeout(200ms));
    FAIL() << "the stalled read returned";
  } catch (const OperationCanceledException& failure) {
    EXPECT_TRUE(HasTimeoutInside(failure));
  }
}

TEST(HttpClient, SendsAnOpenRangeOnlyWhenAsked) {
  ScriptedHttpServer server;
  server.Serve("/file", ScriptedResponse::Ok("x"));
  const auto client = CreateHttpClient();
  // RangeFrom 100 must go out as the open range bytes=100-, and the request line as HTTP/1.1.
  ReadAll(*client->Send(HttpRequest{.Url = server.Url(), .RangeFrom = 100}, {}));
  ReadAll(*client->Send(Get(server.Url()), {}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Range, "bytes=100-");
  EXPECT_EQ(requests[0].Version, "HTTP/1.1");
  EXPECT_EQ(requests[1].Range, std::nullopt);
}

TEST(HttpClient, ExposesContentLengthAndContentRangeAsSent) {
  ScriptedHttpServer server;
  auto ranged = ScriptedResponse::Partial("0123456789", 5);
  // The server's casing is kept: ContentRange returns the header text as sent, not a parsed value.
  ranged.ContentRange = "Bytes 5-9/10";
  server.Enqueue("/file", ranged);
  auto chunked = ScriptedResponse::Ok("chunked body");
  chunked.Chunked = true;
  server.Enqueue("/file", chunked);
  const auto client = CreateHttpClient();

  const auto first = client->Send(Get(server.Url()), {});
  EXPECT_EQ(first->StatusCode(), 206);
  // Partial from offset 5 serves "56789", so the declared length is 5, returned as text.
  EXPECT_EQ(first->ContentLength(), "5");
  EXPECT_EQ(first->ContentRange(), "Bytes 5-9/10");
  EXPECT_EQ(ReadAll(*first), "56789");

  const auto second = client->Send(Get(server.Url()), {});
  // A chunked body has no Content-Length, so both accessors are empty.
  EXPECT_EQ(second->ContentLength(), std::nullopt);
  EXPECT_EQ(second->ContentRange(), std::nullopt);
  EXPECT_EQ(ReadAll(*second), "chunked body");
}

TEST(HttpClient, TellsACleanEndOfTheBodyFromABrokenOne) {
  const std::string content = RandomBytes(100'000, 7);
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected;
    bool broken;
  };
  const auto make = [&](auto change) {
    ScriptedResponse response = ScriptedResponse::Ok(content);
    change(response);
    return response;
  };
  // In each case the server's framing decides the outcome. A matching Content-Length, or a close
  // without any length, is a clean end. A close before the declared length, or before the last
  // chunk, is broken.
  const Case cases[] = {
      {"whole body", make([](ScriptedResponse&) {}), content, false},
      {"honest short length", make([](ScriptedResponse& r) { r.Body.resize(40'000); }),
       content.substr(0, 40'000), false},
      {"close-delimited short body", make([](ScriptedResponse& r) {
         // Without a length, closing after 40,000 bytes is itself the end of the body.
         r.OmitContentLength = true;
         r.CloseAfter = 40'000;
       }),
       content.substr(0, 40'000), false},
      {"one byte more without a length", make([](ScriptedResponse& r) {
         r.OmitContentLength = true;
         r.Body += "!";
       }),
       content + "!", false},
      {"declared length not reached", make([](ScriptedResponse& r) { r.CloseAfter = 40'000; }),
       content.substr(0, 40'000), true},
      {"whole chunked body", make([](ScriptedResponse& r) { r.Chunked = true; }), content, false},
      {"broken chunked body", make([](ScriptedResponse& r) {
         r.Chunked = true;
         r.CloseAfter = 40'000;
       }),
       content.substr(0, 40'000), true},
  };
  ScriptedHttpServer server;
  // Queued in table order, so the i-th Send gets the i-th case.
  for (const auto& c : cases) server.Enqueue("/file", c.response);
  const auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client->Send(Get(server.Url()), {});
    std::string body;
    std::vector<std::uint8_t> buffer(8192);
    bool failed = false;
    try {
      while (const std::size_t count = response->Read(buffer, {})) {
        body.append(reinterpret_cast<const char*>(buffer.data()), count);
      }
      // Once the end has been reported, a further Read returns zero again.
      EXPECT_EQ(response->Read(buffer, {}), 0u) << "the end is not repeated";
    } catch (const IOException&) {
      failed = true;
    }
    // In the broken cases the read throws IOException, but only after the 40,000 bytes that did
    // arrive were returned.
    EXPECT_EQ(failed, c.broken);
    // Every byte that arrived is handed over before a failure.
    EXPECT_EQ(body.size(), c.expected.size());
    // Compared with == so that a mismatch does not print two 100,000-byte bodies.
    EXPECT_TRUE(body == c.expected);
  }
}

TEST(HttpClient, FailsWithoutAStatusWhenNoAnswerArrives) {
  ScriptedHttpServer server;
  auto reset = ScriptedResponse::Ok("never sent");
  // The server drops this connection without sending a status line.
  reset.Reset = true;
  server.Serve("/reset", reset);
  // Supplies a URL at which connections are refused.
  RefusedPort refused;
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"refused connection", refused.Url()},
      {"connection reset", server.Url("/reset")},
      {"other protocol", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/file"},
      {"local file", "file:///etc/hostname"},
      {"not an address", "no address at all"},
  };
  const auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Each attempt runs under a 10-second token, so a hang ends in a failure. Every failure must
      // be HttpRequestException with no StatusCode, since no status arrived.
      client->Send(Get(c.url), CancellationToken().WithTimeout(10s));
      ADD_FAILURE() << "no failure";
    } catch (const HttpRequestException& failure) {
      EXPECT_EQ(failure.StatusCode(), std::nullopt);
    }
  }
}

TEST(HttpClient, ItsTimeOutBoundsTheWaitForHeadersFromTheStartOfTheRequest) {
  ScriptedHttpServer server;
  auto late = ScriptedResponse::Ok("late");
  // The headers are held back 30 s, far past the client's 300 ms.
  late.HeaderDelay = 30s;
  server.Serve("/file", late);
  const auto client = CreateHttpClient(WithTimeout(300ms));

  const auto started = SteadyClock::now();
  try {
    client->Send(Get(server.Url()), {});
    FAIL() << "the headers arrived";
  } catch (const OperationCanceledException& failure) {
    EXPECT_TRUE(HasTimeoutInside(failure));
  }
  // The 10 s bound is still well below the 30 s delay, so passing it shows that the client's
  // time-out ended the wait.
  EXPECT_LT(SteadyClock::now() - started, 10s);

  // Counted from Start, not from the wait.
  auto pending = client->Start(Get(server.Url()));
  // Sleeping 400 ms uses up the 300 ms before GetResponse is called, so it must fail at once; the
  // 250 ms bound is shorter than a fresh 300 ms time-out would allow.
  std::this_thread::sleep_for(400ms);
  const auto waited = SteadyClock::now();
  EXPECT_THROW(pending->GetResponse({}), OperationCanceledException);
  EXPECT_LT(SteadyClock::now() - waited, 250ms);
}

TEST(HttpClient, ItsTimeOutNeverCutsOffASteadyBody) {
  ScriptedHttpServer server;
  const std::string content = RandomBytes(8 * 16 * 1024, 3);
  auto slow = ScriptedResponse::Ok(content);
  slow.PieceDelay = 150ms;  // eight pieces: well past the client's time-out in all
  server.Serve("/file", slow);
  // Eight pauses of 150 ms add up to 1.2 s, three times the 400 ms time-out, yet the whole body
  // must arrive.
  const auto client = CreateHttpClient(WithTimeout(400ms));
  const auto response = client->Send(Get(server.Url()), {});
  EXPECT_TRUE(ReadAll(*response) == content);
}

TEST(HttpClient, ACancelledTokenEndsAWaitWithoutATimeout) {
  ScriptedHttpServer server;
  auto stalling = ScriptedResponse::Ok("never");
  // The headers go out but no body byte, so the Read waits until the token is cancelled.
  stalling.StallAfter = 0;
  server.Serve("/file", stalling);
  const auto client = CreateHttpClient();
  const auto response = client->Send(Get(server.Url()), {});
  CancellationSource source;
  // Cancels from another thread after 150 ms while the read waits; it is joined at the end, after
  // its last use of source.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    source.Cancel();
  });
  std::vector<std::uint8_t> buffer(16);
  try {
    response->Read(buffer, source.Token());
    ADD_FAILURE() << "the read returned";
  } catch (const OperationCanceledException& failure) {
    // A cancellation by the caller carries no TimeoutException inside, unlike a time-out.
    EXPECT_FALSE(HasTimeoutInside(failure));
  }
  canceller.join();
}

TEST(HttpClient, RunsTwoRequestsAtOnceOnOneThread) {
  ScriptedHttpServer server;
  const std::string big = RandomBytes(3 * 1024 * 1024, 11);
  auto first = ScriptedResponse::Ok(big);
  // The first answer's headers wait 1 s and its body is 3 MiB, which keeps the caller busy with it
  // while the second request completes.
  first.HeaderDelay = 1s;
  server.Enqueue("/first", first);
  server.Enqueue("/second", ScriptedResponse::Ok("second body"));
  const auto client = CreateHttpClient();

  // Both requests are started before any wait; the caller then waits only on the first.
  auto pendingFirst = client->Start(Get(server.Url("/first")));
  auto pendingSecond = client->Start(Get(server.Url("/second")));
  const auto firstResponse = pendingFirst->GetResponse({});
  EXPECT_TRUE(ReadAll(*firstResponse) == big);
  const auto askedForSecond = std::chrono::steady_clock::now();
  const auto secondResponse = pendingSecond->GetResponse({});
  EXPECT_EQ(ReadAll(*secondResponse), "second body");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The server may log them in either order, so each is picked by its target.
  const auto& logFirst = requests[0].Target == "/first" ? requests[0] : requests[1];
  const auto& logSecond = requests[0].Target == "/first" ? requests[1] : requests[0];
  // The second request went out and was answered while the caller waited on the first.
  ASSERT_TRUE(logFirst.Answered && logSecond.Answered);
  // The second request arrived before the first was answered, and was answered before the caller
  // asked for it, so both moved forward while the caller waited on the first.
  EXPECT_LT(logSecond.Arrival, *logFirst.Answered);
  EXPECT_LT(*logSecond.Answered, askedForSecond);
}

TEST(HttpClient, HandsOverLargeInterleavedBodiesByteForByte) {
  ScriptedHttpServer server;
  // Sizes that are no multiple of any buffer, so the last read of each is partial. For example, 4
  // MiB + 3 in 70,000-byte chunks gives 59 full chunks and a last one of 64,307 bytes.
  const std::string a = RandomBytes(5 * 1024 * 1024 + 17, 1);
  const std::string b = RandomBytes(4 * 1024 * 1024 + 3, 2);
  server.Enqueue("/a", ScriptedResponse::Ok(a));
  auto chunkedB = ScriptedResponse::Ok(b);
  chunkedB.Chunked = true;
  chunkedB.ChunkSize = 70'000;
  server.Enqueue("/b", chunkedB);
  const auto client = CreateHttpClient();
  // Both responses are open before either is read, so two connections deliver at once.
  const auto responseA = client->Send(Get(server.Url("/a")), {});
  const auto responseB = client->Send(Get(server.Url("/b")), {});
  std::string gotA, gotB;
  std::vector<std::uint8_t> small(1000), large(200'000);
  bool endA = false, endB = false;
  // Reads alternate, 1000 bytes from a and up to 200,000 from b, and each stream stops once its
  // Read has returned zero.
  while (!endA || !endB) {
    if (!endA) {
      const auto count = responseA->Read(small, {});
      endA = count == 0;
      gotA.append(reinterpret_cast<const char*>(small.data()), count);
    }
    if (!endB) {
      const auto count = responseB->Read(large, {});
      endB = count == 0;
      gotB.append(reinterpret_cast<const char*>(large.data()), count);
    }
  }
  EXPECT_TRUE(gotA == a);
  EXPECT_TRUE(gotB == b);
}

TEST(HttpClient, AsksForTheIdentityEncodingOnEveryRequest) {
  ScriptedHttpServer server;
  server.Serve("/file", ScriptedResponse::Ok("x"));
  const auto client = CreateHttpClient();
  ReadAll(*client->Send(Get(server.Url()), {}));
  // Four requests in all: a plain one, a ranged one, and two started together and then read in
  // reverse order.
  ReadAll(*client->Send(HttpRequest{.Url = server.Url(), .RangeFrom = 1}, {}));
  auto first = client->Start(Get(server.Url()));
  auto second = client->Start(Get(server.Url()));
  ReadAll(*second->GetResponse({}));
  ReadAll(*first->GetResponse({}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    std::vector<std::string> encodings;
    for (const auto& [name, value] : request.Headers) {
      // The name is matched without regard to case and every occurrence is kept, so a duplicate
      // header also fails the check.
      if (Text::EqualsIgnoreCase(name, "Accept-Encoding")) encodings.push_back(value);
    }
    EXPECT_EQ(encodings, std::vector<std::string>{"identity"});
  }
}

TEST(HttpClient, RefusesASuccessfulResponseInAnyEncodingButIdentityAtItsHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The failure text is this prefix, then the quoted encoding, then notRequested.
  // value_or("(answered)") puts in a marker that no quoted value has, so a case meant to be
  // answered that throws shows up as a mismatch.
  const std::string refused = "The update server sent a response with the content encoding '";
  const std::string notRequested = "', which was not requested.";
  struct Case {
    const char* name;
    int status;
    Headers headers;
    // The encoding the failure quotes; absent when the response is answered.
    std::optional<std::string> quoted;
  };
  // Blanks around the value are trimmed and identity matches in any case. Anything else on a 2xx
  // answer is refused, including lists, parameters and repeated headers, which are quoted joined
  // with ", ". Folded lines are joined with a space. Error statuses are answered whatever their
  // encoding.
  const Case cases[] = {
      {"no encoding", 200, {}, std::nullopt},
      {"an empty encoding", 200, {{"Content-Encoding", ""}}, std::nullopt},
      {"identity", 200, {{"Content-Encoding", "identity"}}, std::nullopt},
      {"identity in capitals", 206, {{"content-encoding", "IDENTITY"}}, std::nullopt},
      {"identity between blanks", 200, {{"Content-Encoding", "\t Identity \t"}}, std::nullopt},
      {"gzip", 200, {{"Content-Encoding", "gzip"}}, "gzip"},
      {"gzip between blanks", 200, {{"Content-Encoding", "  gzip "}}, "gzip"},
      {"x-gzip", 200, {{"Content-Encoding", "x-gzip"}}, "x-gzip"},
      {"br on a partial answer", 206, {{"Content-Encoding", "br"}}, "br"},
      {"gzip on an empty answer", 204, {{"Content-Encoding", "gzip"}}, "gzip"},
      {"a list ending in identity",
       200,
       {{"Content-Encoding", "gzip, identity"}},
       "gzip, identity"},
      {"identity with a parameter", 200, {{"Content-Encoding", "identity;q=1"}}, "identity;q=1"},
      {"identity twice",
       200,
       {{"Content-Encoding", "identity"}, {"Content-Encoding", "identity"}},
       "identity, identity"},
      {"an empty encoding and gzip",
       200,
       {{"Content-Encoding", ""}, {"Content-Encoding", "gzip"}},
       ", gzip"},
      // A line of blanks continues the header before it; taken for the end of the headers, it
      // would hide the encoding after it.
      {"gzip after a line of blanks",
       200,
       {{"X-Padding", "1\r\n\t"}, {"Content-Encoding", "gzip"}},
       "gzip"},
      {"identity folded onto a second line",
       200,
       {{"Content-Encoding", "identity\r\n gzip"}},
       "identity gzip"},
      // What the server names goes into logs: no control byte, nothing unbounded.
      {"a long value with control and other bytes",
       200,
       {{"Content-Encoding", "gz\x01ip\xc3\xa9" + std::string(100, 'z')}},
       "gz?ip??" + std::string(57, 'z') + "..."},
      // Their body is no content, and their status says what went wrong.
      {"not found in gzip", 404, {{"Content-Encoding", "gzip"}}, std::nullopt},
      {"overloaded in gzip", 503, {{"Content-Encoding", "gzip"}}, std::nullopt},
  };
  ScriptedHttpServer server;
  const auto client = CreateHttpClient();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own target with one queued answer, so no case can take another's answer.
    const std::string target = "/case" + std::to_string(index++);
    auto answer = ScriptedResponse::WithStatus(c.status);
    // A 204 must have no body; the others carry bytes that are not gzip, so any attempt to decode
    // them would change or reject them.
    answer.Body = c.status == 204 ? "" : "\x1f\x8b these bytes are not gzip";
    answer.Headers = c.headers;
    server.Enqueue(target, answer);
    try {
      const auto response = client->Send(Get(server.Url(target)), {});
      EXPECT_FALSE(c.quoted) << "answered";
      EXPECT_EQ(response->StatusCode(), c.status);
      // Never decoded, whatever the encoding.
      EXPECT_EQ(ReadAll(*response), answer.Body);
    } catch (const InvalidDataException& failure) {
      EXPECT_EQ(failure.Message(), refused + c.quoted.value_or("(answered)") + notRequested);
    }
  }
  // One request per case: a refusal at the headers leads to no retry.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST(HttpClient, OpensEverySocketCloseOnExec) {
  ScriptedHttpServer server;
  auto stalling = ScriptedResponse::Ok("held open");
  // Only four bytes are sent, so this connection stays open and in use.
  stalling.StallAfter = 4;
  server.Serve("/file", stalling);
  const auto client = CreateHttpClient();
  // A connection that is still open, and one that went back to the pool.
  const auto open = client->Send(Get(server.Url()), {});
  std::vector<std::uint8_t> buffer(4);
  ASSERT_GT(open->Read(buffer, {}), 0u);
  server.Serve("/done", ScriptedResponse::Ok("done"));
  // Reading the whole body ends the second response, so its connection can go back to the pool.
  ReadAll(*client->Send(Get(server.Url("/done")), {}));

  int sockets = 0;
  // Each entry of /proc/self/fd is a descriptor of this process, and its link text starts with
  // socket: for a socket; the directory stream's own descriptor is listed too but is no socket.
  DIR* directory = ::opendir("/proc/self/fd");
  ASSERT_NE(directory, nullptr);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminating zero; the zeroed buffer and sizeof - 1 keep one in place.
    // Entries that cannot be read are skipped.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).starts_with("socket:")) {
      ++sockets;
      EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << descriptor;
    }
  }
  ::closedir(directory);
  EXPECT_GE(sockets, 3);  // at least the open connection and the client's wake-up pair
}

TEST(HttpClient, RefusesExtraAuthoritiesThatAreNotCertificates) {
  // PEM armour around text that is not base64 must be refused when the client is created, as must
  // a zero time-out.
  const std::string text = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_THROW(CreateHttpClient(Trusting({text.begin(), text.end()})), ArgumentException);
  EXPECT_THROW(CreateHttpClient(WithTimeout(0s)), ArgumentOutOfRangeException);
}

// Over real TLS from nginx.

namespace {

std::unique_ptr<IHttpClient> TrustingClient() {
  // A client given NginxServer's authority certificate as an extra authority.
  return CreateHttpClient(Trusting(NginxServer::AuthorityCertificate()));
}

}  // namespace

TEST(HttpClientNginx, FetchesOverTlsWithTheExtraAuthorityAndResumesWithAnOpenRange) {
  // One nginx is shared by these tests, so each one clears the upload root and writes its own
  // files first.
  auto& nginx = NginxServer::Shared();
  nginx.ClearUploadRoot();
  const std::string content = RandomBytes(1000, 5);
  nginx.WriteFile("files/a", content);
  const auto client = TrustingClient();

  const auto whole = client->Send(Get(NginxServer::BaseAddress() + "files/a"), {});
  EXPECT_EQ(whole->StatusCode(), 200);
  EXPECT_EQ(whole->ContentLength(), "1000");
  EXPECT_TRUE(ReadAll(*whole) == content);

  // Resuming at byte 100 of 1000 yields 206 with bytes 100-999/1000 and the last 900 bytes.
  const auto rest = client->Send(
      HttpRequest{.Url = NginxServer::BaseAddress() + "files/a", .RangeFrom = 100}, {});
  EXPECT_EQ(rest->StatusCode(), 206);
  EXPECT_EQ(rest->ContentRange(), "bytes 100-999/1000");
  EXPECT_TRUE(ReadAll(*rest) == content.substr(100));
}

TEST(HttpClientNginx, RefusesServerCertificatesItCannotTrust) {
  auto& nginx = NginxServer::Shared();
  nginx.ClearUploadRoot();
  nginx.WriteFile("file", "content");
  const auto trusting = TrustingClient();
  const auto systemOnly = CreateHttpClient();
  struct Case {
    const char* name;
    IHttpClient& client;
    int port;
  } cases[] = {
      {"another host name", *trusting, NginxServer::kWrongHostPort},
      {"another authority", *trusting, NginxServer::kOtherAuthorityPort},
      {"the test authority without trusting it", *systemOnly, NginxServer::kPort},
  };
  // Each case fails during TLS, before any status arrives, so StatusCode is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.client.Send(Get(NginxServer::BaseAddress(c.port) + "file"), {});
      ADD_FAILURE() << "accepted";
    } catch (const HttpRequestException& failure) {
      EXPECT_EQ(failure.StatusCode(), std::nullopt);
    }
  }
  // The trusting client still succeeds on the right port, so the failures above came from trust
  // checks and not from the server.
  const auto accepted = trusting->Send(Get(NginxServer::BaseAddress() + "file"), {});
  EXPECT_EQ(ReadAll(*accepted), "content");
}

TEST(HttpClientNginx, NoEnvironmentVariableChangesWhatIsTrusted) {
  auto& nginx = NginxServer::Shared();
  nginx.ClearUploadRoot();
  nginx.WriteFile("file", "content");
  const std::string authority = NginxServer::AuthorityCertificateFile();
  const std::string directory = authority.substr(0, authority.rfind('/'));
  const char* names[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
  ::setenv("SSL_CERT_DIR", directory.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", authority.c_str(), 1);
  // A client created while these variables point at the test authority must still refuse it, since
  // the client itself was given no extra authority.
  const auto client = CreateHttpClient();
  EXPECT_THROW(client->Send(Get(NginxServer::BaseAddress() + "file"), {}), HttpRequestException);
  // The variables apply to the whole process and are removed here; EXPECT_THROW is non-fatal, so
  // this line runs even when the check fails.
  for (const char* name : names) ::unsetenv(name);
}

TEST(HttpClientNginx, KeepsToHttp11WhenTheServerOffersHttp2) {
  auto& nginx = NginxServer::Shared();
  nginx.ClearUploadRoot();
  nginx.WriteFile("h2", "over one point one");
  const auto client = TrustingClient();
  const auto response =
      client->Send(Get(NginxServer::BaseAddress(NginxServer::kHttp2Port) + "h2"), {});
  EXPECT_EQ(ReadAll(*response), "over one point one");
  bool logged = false;
  // The access log may be written after the response, so it is polled up to 200 times at 10 ms,
  // about two seconds in all.
  for (int i = 0; i < 200 && !logged; ++i) {
    for (const auto& line : nginx.AccessLog()) {
      if (line.starts_with("GET /upload/h2 ")) {
        logged = true;
        // The logged request must show HTTP/1.1 and status 200.
        EXPECT_NE(line.find(" HTTP/1.1 200 "), std::string::npos) << line;
      }
    }
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}
