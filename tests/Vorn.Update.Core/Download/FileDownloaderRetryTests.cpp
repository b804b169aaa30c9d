// How the downloader meets interruptions, stalls and failing statuses: what it retries, how
// long it pauses, what it keeps, and what it reports when it gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileDownloaderFixture.h"
#include "Support/RecordingSink.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Download/FileDownloader.h"

using namespace Vorn::Testing;
using namespace Vorn::Testing::Downloads;

// The pause after attempt n is First doubled n−1 times, capped at Longest. By default that gives
// 250, 500 and 1000 ms, then 2000 ms for every later attempt; with 30 ms and a 100 ms cap, the
// third pause would be 120 ms, so it is cut to 100.
TEST(FileDownloader, PausesDoubleFromAQuarterSecondUpToTwoSeconds) {
  const FileDownloader defaults(CreateHttpClient());
  const FileDownloader custom(CreateHttpClient(), 1s, 10, {.First = 30ms, .Longest = 100ms});
  struct Case {
    std::int32_t attempt;
    SteadyClock::duration byDefault;
    SteadyClock::duration custom;
  } cases[] = {
      {1, 250ms, 30ms},   {2, 500ms, 60ms},   {3, 1000ms, 100ms},
      {4, 2000ms, 100ms}, {5, 2000ms, 100ms}, {10, 2000ms, 100ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaults.RetryDelay(c.attempt), c.byDefault) << "after attempt " << c.attempt;
    EXPECT_EQ(custom.RetryDelay(c.attempt), c.custom) << "after attempt " << c.attempt;
  }
}

// IsRetryable is checked on its own: interruptions, transport failures with no status, 408, 429
// and each tested 5xx are retried; other statuses, other failures, a null pointer and anything
// once the token is signalled are not.
TEST(FileDownloader, RetriesInterruptionsTransportFailuresAndOverloadOnly) {
  CancellationSource cancelled;
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool signalled;
    bool retryable;
  } cases[] = {
      {"interruption", std::make_exception_ptr(Interrupted("x")), false, true},
      {"transport failure", std::make_exception_ptr(HttpRequestException("x")), false, true},
      {"408", std::make_exception_ptr(HttpRequestException("x", 408)), false, true},
      {"429", std::make_exception_ptr(HttpRequestException("x", 429)), false, true},
      {"500", std::make_exception_ptr(HttpRequestException("x", 500)), false, true},
      {"503", std::make_exception_ptr(HttpRequestException("x", 503)), false, true},
      {"599", std::make_exception_ptr(HttpRequestException("x", 599)), false, true},
      {"404", std::make_exception_ptr(HttpRequestException("x", 404)), false, false},
      {"400", std::make_exception_ptr(HttpRequestException("x", 400)), false, false},
      {"416", std::make_exception_ptr(HttpRequestException("x", 416)), false, false},
      {"499", std::make_exception_ptr(HttpRequestException("x", 499)), false, false},
      {"301", std::make_exception_ptr(HttpRequestException("x", 301)), false, false},
      {"invalid data", std::make_exception_ptr(InvalidDataException("x")), false, false},
      {"other I/O error", std::make_exception_ptr(IOException("x")), false, false},
      {"cancellation", std::make_exception_ptr(OperationCanceledException("x")), false, false},
      {"argument error", std::make_exception_ptr(ArgumentException("x")), false, false},
      {"foreign failure", std::make_exception_ptr(std::runtime_error("x")), false, false},
      {"no failure", nullptr, false, false},
      {"interruption, token signalled", std::make_exception_ptr(Interrupted("x")), true, false},
      {"503, token signalled", std::make_exception_ptr(HttpRequestException("x", 503)), true,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileDownloader::IsRetryable(c.failure,
                                          c.signalled ? cancelled.Token() : CancellationToken()),
              c.retryable)
        << c.name;
  }
  // The interruption reports its own code yet is an IOException, which is what lets Capture set
  // isIOException for it.
  const Interrupted interrupted("x");
  EXPECT_EQ(interrupted.Code(), "DownloadInterruptedException");
  EXPECT_NE(dynamic_cast<const IOException*>(&interrupted), nullptr);
}

// With one attempt per case, the error that stopped the single request is the one reported, so
// each case's inner failure and kept part file can be checked directly.
TEST_F(FileDownloaderTest, TellsEachInterruptionByItsOwnMessageAndKeepsWhatArrived) {
  const std::string content = Content(300'000);
  auto lateHeaders = ScriptedResponse::Ok(content);
  // Three idle limits of header delay, 600 ms against 200 ms, so the header time-out fires before
  // any body byte arrives and no part file exists.
  lateHeaders.HeaderDelay = 3 * Idle;
  auto stall = ScriptedResponse::Ok(content);
  stall.StallAfter = 100'000;
  auto lengthNotReached = ScriptedResponse::Ok(content);
  // The same 100 000 bytes as the stall, but the connection closes instead of going quiet, so the
  // inner failure is an I/O error rather than a cancellation.
  lengthNotReached.CloseAfter = 100'000;
  auto brokenChunks = ScriptedResponse::Ok(content);
  brokenChunks.Chunked = true;
  brokenChunks.ChunkSize = 10'000;
  brokenChunks.CloseAfter = 100'000;
  // Ends cleanly after 100 000 bytes, whether by its own length or by closing; nothing broke, so
  // the interruption has no inner failure, only the shortfall against the planned 300 000.
  auto honestShort = ScriptedResponse::Ok(content.substr(0, 100'000));
  auto closedShort = ScriptedResponse::Ok(content.substr(0, 100'000));
  closedShort.OmitContentLength = true;

  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* message;
    bool cancellationInside;  // else an I/O error inside, or nothing
    bool ioErrorInside;
    std::optional<std::int64_t> kept;
    // Only the first two run into the idle limit.
    std::chrono::milliseconds idle;
  } cases[] = {
      {"headers late", lateHeaders, "The update server did not return response headers in time.",
       true, false, std::nullopt, Idle},
      {"body stalls", stall, "The update download stopped receiving data.", true, false, 100'000,
       Idle},
      {"declared length not reached", lengthNotReached,
       "The update download connection was interrupted.", false, true, 100'000, Ample},
      {"chunked stream broken", brokenChunks, "The update download connection was interrupted.",
       false, true, 100'000, Ample},
      {"honest short length", honestShort,
       "The update response ended before the signed file size was reached.", false, false, 100'000,
       Ample},
      {"short body ended by closing", closedShort,
       "The update response ended before the signed file size was reached.", false, false, 100'000,
       Ample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's partial bytes, so every case starts at offset zero with no range,
    // and the kept length counts only this response.
    FileSystem::DeleteFile(part);
    server.Enqueue("/file", c.response);
    const auto started = SteadyClock::now();
    const Outcome outcome = Capture([&] {
      Downloader(1, Quick, c.idle).DownloadAsync(Planned(content), destination, nullptr, {});
    });
    // Each case must end through a limit or the end of the stream well before ten seconds, not
    // hang.
    EXPECT_LT(SteadyClock::now() - started, 10s);
    EXPECT_EQ(outcome.code, "DownloadInterruptedException");
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(outcome.isIOException);
    EXPECT_EQ(IsKind<OperationCanceledException>(outcome.inner), c.cancellationInside);
    EXPECT_EQ(IsKind<IOException>(outcome.inner), c.ioErrorInside);
    if (!c.cancellationInside && !c.ioErrorInside) {
      EXPECT_FALSE(outcome.inner);
    }
    // What arrived before the failure stays in the part file byte for byte, and the destination
    // never appears.
    EXPECT_EQ(LengthOf(part), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(part), content.substr(0, *c.kept));
    }
    EXPECT_FALSE(PathExists(destination));
  }
  // One request per case: with one attempt, none of these failures is retried.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

// With an https URL aimed at the plain server, the header time-out must cover connecting and the
// handshake, ending after the idle limit but well within three seconds.
TEST_F(FileDownloaderTest, CountsTheSecureHandshakeAgainstTheHeaderTimeOut) {
  // A plain server never answers a TLS hello: the connection is made, the handshake hangs.
  PlannedDownload planned = Planned(Content(1000));
  planned.Url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/file";
  const auto started = SteadyClock::now();
  const Outcome outcome =
      Capture([&] { Downloader(1, Quick, Idle).DownloadAsync(planned, destination, nullptr, {}); });
  const auto elapsed = SteadyClock::now() - started;
  EXPECT_EQ(outcome.code, "DownloadInterruptedException");
  EXPECT_EQ(outcome.message, "The update server did not return response headers in time.");
  EXPECT_GE(elapsed, Idle);
  EXPECT_LT(elapsed, Idle + 3s);
  // No HTTP request ever reached the server, since the handshake never completed.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FileDownloaderTest, ContinuesAStalledTransferFromItsBytesAfterAQuarterSecond) {
  const std::string content = Content(300'000);
  auto stall = ScriptedResponse::Ok(content);
  stall.StallAfter = 100'000;
  server.Enqueue("/file", stall);
  server.Enqueue("/file", ServingRanges(content));
  // Four attempts with the empty delays, whose first pause is expected to be 250 ms; the stall
  // cuts the first response at 100 000 bytes, and the second serves the rest by range.
  Downloader(4, {}, Idle).DownloadAsync(Planned(content), destination, nullptr, {});

  EXPECT_EQ(ReadFile(destination), content);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].Range.has_value());
  // The retry asks only for what the part file lacks, from the 100 000 bytes already kept.
  EXPECT_EQ(requests[1].Range, "bytes=100000-");
  ASSERT_TRUE(requests[0].Answered.has_value());
  // The stalled body's bytes went out after its headers were logged as sent, and the idle
  // time-out counts from the last of them.
  const auto gap = requests[1].Arrival - *requests[0].Answered;
  // At least 200 ms of idle time plus the 250 ms pause gives 450 ms, with three seconds of slack
  // for a loaded machine.
  EXPECT_GE(gap, Idle + 250ms);
  EXPECT_LT(gap, Idle + 250ms + 3s);
}

TEST_F(FileDownloaderTest, PausesLongerAfterEachAttemptAndEndsWithTheLastFailure) {
  const std::string content = Content(1000);
  server.Serve("/file", ScriptedResponse::WithStatus(503));
  const Outcome outcome =
      Capture([&] { Downloader(4, {}).DownloadAsync(Planned(content), destination, nullptr, {}); });
  // The last 503 is rethrown as the HttpRequestException itself, with its status intact.
  EXPECT_EQ(outcome.code, "HttpRequestException");
  EXPECT_EQ(outcome.status, 503);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Every attempt gets 503, so all four are spent; the pauses after attempts one to three are 250,
  // 500 and 1000 ms, and no pause follows the last.
  const SteadyClock::duration pauses[] = {250ms, 500ms, 1000ms};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    // A request is logged before its answer goes out, so the pause lies wholly between the
    // two arrivals; the moment the answer was sent may be logged after the client saw it.
    const auto gap = requests[i + 1].Arrival - requests[i].Arrival;
    EXPECT_GE(gap, pauses[i]) << "after attempt " << i + 1;
    EXPECT_LT(gap, pauses[i] + 2s) << "after attempt " << i + 1;
  }
}

TEST_F(FileDownloaderTest, RetriesOverloadAndTransportFailuresButFailsOtherStatusesAtOnce) {
  const std::string content = Content(1000);
  auto reset = ScriptedResponse::Ok(content);
  reset.Reset = true;
  struct Case {
    const char* name;
    ScriptedResponse first;
    bool retried;
  } cases[] = {
      {"408", ScriptedResponse::WithStatus(408), true},
      {"429", ScriptedResponse::WithStatus(429), true},
      {"500", ScriptedResponse::WithStatus(500), true},
      {"503", ScriptedResponse::WithStatus(503), true},
      {"connection reset", reset, true},
      {"404", ScriptedResponse::WithStatus(404), false},
      {"403", ScriptedResponse::WithStatus(403), false},
      {"400", ScriptedResponse::WithStatus(400), false},
      {"301", ScriptedResponse::WithStatus(301), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so neither its queue nor its request log carries over from the case
    // before.
    ScriptedHttpServer fresh;
    // The part file is written by hand below, so its directory must exist first.
    MakeDirectories(temp / "update/staging/downloads");
    // Removes the previous case's finished file, so the cases that are not retried can check that
    // none appears.
    FileSystem::DeleteFile(destination);
    // The 100 bytes already on disk decide the range that the retry must ask for, bytes=100-.
    WriteFile(part, content.substr(0, 100));
    fresh.Enqueue("/file", c.first);
    fresh.Serve("/file", ServingRanges(content));
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    const Outcome outcome =
        Capture([&] { Downloader(2).DownloadAsync(planned, destination, nullptr, {}); });
    const auto requests = fresh.Requests();
    if (c.retried) {
      EXPECT_TRUE(outcome.succeeded) << outcome.message;
      EXPECT_EQ(ReadFile(destination), content);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].Range, "bytes=100-");
    } else {
      EXPECT_EQ(outcome.code, "HttpRequestException");
      // Only numeric names reach this branch, so the expected status is read from the name, 404
      // from "404".
      EXPECT_EQ(outcome.status, std::stoi(c.name));
      EXPECT_EQ(requests.size(), 1u);
      // Kept exactly as it was, for a later call to continue.
      EXPECT_EQ(ReadFile(part), content.substr(0, 100));
      EXPECT_FALSE(PathExists(destination));
    }
  }
}

TEST_F(FileDownloaderTest, RetriesARefusedConnectionAndThenFailsWithoutAStatus) {
  RefusedPort refused;
  PlannedDownload planned = Planned(Content(1000));
  planned.Url = refused.Url("/file");
  const auto started = SteadyClock::now();
  const Outcome outcome = Capture([&] {
    // Three attempts with pauses of 150 ms and then 300 ms, 450 ms in all, which is the lower
    // bound checked below.
    FileDownloader(client, Idle, 3, {.First = 150ms, .Longest = 2s})
        .DownloadAsync(planned, destination, nullptr, {});
  });
  // Only the two pauses can take this long: the refusals themselves are immediate.
  EXPECT_GE(SteadyClock::now() - started, 450ms);
  EXPECT_EQ(outcome.code, "HttpRequestException");
  // A refused connection has no response, so the final failure has no status.
  EXPECT_FALSE(outcome.status.has_value());
}

// With one attempt, even a retryable 503 is final: the queued success is never requested and
// nothing reaches the destination.
TEST_F(FileDownloaderTest, WithOneAttemptARetryableFailurePropagatesUnchanged) {
  const std::string content = Content(1000);
  server.Enqueue("/file", ScriptedResponse::WithStatus(503));
  server.Serve("/file", ScriptedResponse::Ok(content));
  const Outcome outcome =
      Capture([&] { Downloader(1).DownloadAsync(Planned(content), destination, nullptr, {}); });
  EXPECT_EQ(outcome.code, "HttpRequestException");
  EXPECT_EQ(outcome.status, 503);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(PathExists(destination));
}
