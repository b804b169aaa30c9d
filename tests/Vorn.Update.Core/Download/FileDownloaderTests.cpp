/*
 * Tests FileDownloader, which fetches a planned file of known size and SHA-256 into a partial file
 * beside its destination and then renames it into place. The cases cover constructor checks and
 * defaults, and progress reported in blocks of at most 128 KiB. They cover reusing an already
 * valid destination or complete partial file, resuming a kept prefix with an open Range request,
 * and starting over when the answer does not continue that prefix exactly. They also cover
 * refusing over-length, wrong-hash or encoded bodies without a retry, the fsync and rename order
 * alone or through a DurabilityBatch, cancellation during a retry pause, and a real TLS run
 * against a shared nginx server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileDownloaderFixture.h"
#include "Support/Bytes.h"
#include "Support/FileSystemObservers.h"
#include "Support/NginxServer.h"
#include "Support/RecordingSink.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Download/FileDownloader.h"

using namespace Vorn::Testing;
using namespace Vorn::Testing::Downloads;

// The cases also prove the order of the checks. The first passes a null client together with a
// zero time-out and zero attempts, yet expects "httpClient", so the client is checked first. The
// second expects "idleTimeout" while attempts are also zero, so the time-out comes before
// attempts. Attempts are accepted from 1 to 10.
TEST(FileDownloader, ChecksItsSettingsInOrder) {
  const std::shared_ptr<IHttpClient> client = CreateHttpClient();
  struct Case {
    const char* name;
    bool withClient;
    SteadyClock::duration idle;
    std::int32_t attempts;
    FileDownloader::RetryDelays delays;
    // A null parameter means the constructor must not throw; otherwise the thrown
    // ArgumentException must name this parameter.
    const char* parameter;  // null: accepted
  } cases[] = {
      {"no client before a bad time-out", false, 0s, 0, {}, "httpClient"},
      {"zero time-out before bad attempts", true, 0s, 0, {}, "idleTimeout"},
      {"negative time-out", true, -1ms, 4, {}, "idleTimeout"},
      {"no attempts", true, 1ms, 0, {}, "maxAttempts"},
      {"eleven attempts", true, 1ms, 11, {}, "maxAttempts"},
      {"negative attempts", true, 1ms, -4, {}, "maxAttempts"},
      {"negative pause", true, 1ms, 4, {.First = -1ms, .Longest = 1s}, "retryDelays"},
      {"longest below first", true, 1ms, 4, {.First = 2s, .Longest = 1s}, "retryDelays"},
      {"one attempt", true, 1ns, 1, {}, nullptr},
      {"ten attempts", true, 20s, 10, {.First = 0ms, .Longest = 0ms}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a temporary and drops it at once; only whether the constructor throws matters.
    const auto make = [&] {
      FileDownloader(c.withClient ? client : nullptr, c.idle, c.attempts, c.delays);
    };
    if (c.parameter == nullptr) {
      EXPECT_NO_THROW(make());
      continue;
    }
    try {
      make();
      // Reached only when a case that expects a rejection was constructed without a throw.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentException& failure) {
      EXPECT_EQ(failure.ParamName(), c.parameter);
      // Only the missing client reports ArgumentNullException; every out-of-range setting reports
      // ArgumentOutOfRangeException.
      EXPECT_EQ(failure.Code(), std::string(c.parameter) == "httpClient"
                                    ? "ArgumentNullException"
                                    : "ArgumentOutOfRangeException");
    }
  }
  // The one-argument constructor gives a 20 s idle time-out and 4 attempts, and it still refuses a
  // null client.
  const FileDownloader defaults(client);
  EXPECT_EQ(defaults.IdleTimeout(), 20s);
  EXPECT_EQ(defaults.MaxAttempts(), 4);
  EXPECT_THROW(FileDownloader(nullptr), ArgumentNullException);
}

TEST_F(FileDownloaderTest, FetchesAFileWithoutARangeAndReportsEveryBlockWritten) {
  // 3 × 131,072 + 17 = 393,233 bytes: three full 128 KiB blocks and a 17-byte tail, hence at least
  // four reports.
  const std::string content = Content(3 * 131'072 + 17);
  server.Enqueue("/file", ScriptedResponse::Ok(content));
  RecordingSink<UpdateProgress> sink;
  Downloader().DownloadAsync(Planned(content), destination, &sink, {});

  EXPECT_EQ(ReadFile(destination), content);
  EXPECT_FALSE(PathExists(part));
  // Nothing was kept, so the single request carries no Range header.
  EXPECT_EQ(Ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
  ASSERT_GE(sink.reports.size(), 4u);  // blocks of at most 128 KiB
  std::int64_t previous = 0;
  for (const UpdateProgress& report : sink.reports) {
    EXPECT_EQ(report.Phase, "downloading");
    EXPECT_EQ(report.Path, "app/main/1.4.0/resources/app.asar");
    EXPECT_EQ(report.BytesTotal, Size(content));
    EXPECT_FALSE(report.Version.has_value());
    // Each report must advance strictly and by no more than one block, and the last one must equal
    // the total.
    EXPECT_GT(report.BytesCompleted, previous);
    EXPECT_LE(report.BytesCompleted - previous, 131'072);
    previous = report.BytesCompleted;
  }
  EXPECT_EQ(previous, Size(content));
}

TEST_F(FileDownloaderTest, TakesTheBodyWhateverItsFraming) {
  const std::string content = Content(200'000);
  auto chunked = ScriptedResponse::Ok(content);
  chunked.Chunked = true;
  auto closeDelimited = ScriptedResponse::Ok(content);
  closeDelimited.OmitContentLength = true;
  // Twice the idle time-out in total, but never silent for longer than an eighth of it.
  auto slow = ScriptedResponse::Ok(content);
  // 200,000 / 12,500 = 16 pieces at 50 ms each, about 800 ms in all against a 400 ms idle limit.
  slow.ChunkSize = 12'500;
  slow.PieceDelay = 50ms;
  // Only the slow body runs into the idle limit; the other framings take the product's.
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::chrono::milliseconds idle;
  } cases[] = {{"chunked", chunked, Ample},
               {"ended by closing", closeDelimited, Ample},
               {"slow", slow, 400ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSystem::DeleteFile(destination);
    server.Enqueue("/file", c.response);
    const auto started = SteadyClock::now();
    const Outcome outcome = Capture([&] {
      // Only one attempt is allowed, so a success cannot come from a retry hiding a time-out.
      FileDownloader(client, c.idle, 1).DownloadAsync(Planned(content), destination, nullptr, {});
    });
    EXPECT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_EQ(ReadFile(destination), content);
    if (c.response.PieceDelay > 0ms) {
      // The body took at least 800 ms but still succeeded, so the 400 ms limit applies to silence
      // between pieces, not to the whole transfer.
      EXPECT_GE(SteadyClock::now() - started, 800ms);
    }
  }
}

TEST_F(FileDownloaderTest, UsesAValidDestinationWithoutARequestAndReplacesAnyOther) {
  const std::string content = Content(5000);
  std::string sameSize = content;
  // Flips the low bit of the last byte: the same length, so only the hash tells it apart.
  sameSize[4999] ^= 1;
  struct Case {
    const char* name;
    std::string existing;
    std::size_t requests;
  } cases[] = {
      {"right content", content, 0},
      {"right content, other letter case of the hash", content, 0},
      {"one byte changed", sameSize, 1},
      {"shorter", content.substr(0, 100), 1},
      {"longer", content + "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps each request count separate.
    ScriptedHttpServer fresh;
    MakeDirectories(temp / "update/staging/downloads");
    WriteFile(destination, c.existing);
    fresh.Enqueue("/file", ScriptedResponse::Ok(content));
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    if (std::string(c.name).find("letter case") != std::string::npos) {
      // An upper-case hash must still match, so the comparison ignores letter case.
      for (char& digit : planned.Sha256) digit = Text::AsciiToUpper(digit);
    }
    RecordingSink<UpdateProgress> sink;
    Downloader().DownloadAsync(planned, destination, &sink, {});
    EXPECT_EQ(ReadFile(destination), content);
    EXPECT_EQ(fresh.Requests().size(), c.requests);
    // Reusing a valid destination reports no progress at all; any fetch reports some.
    EXPECT_EQ(sink.reports.empty(), c.requests == 0);
    EXPECT_FALSE(PathExists(part));
  }
}

// A kept partial file at least as long as the signed size cannot be a prefix to resume. It is
// either moved into place when it matches, or discarded and fetched again with no Range.
TEST_F(FileDownloaderTest, SettlesAKeptPartialFileOfTheFullSizeOrLongerBeforeAnyRequest) {
  const std::string content = Content(5000);
  std::string wrong = content;
  // Flips the first byte, leaving the length unchanged.
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    std::string kept;
    std::size_t requests;
  } cases[] = {
      {"full size, right content: moved into place", content, 0},
      {"full size, wrong content: fetched from the start", wrong, 1},
      {"longer than the file: fetched from the start", content + "tail", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer fresh;
    MakeDirectories(temp / "update/staging/downloads");
    FileSystem::DeleteFile(destination);
    WriteFile(part, c.kept);
    fresh.Enqueue("/file", ScriptedResponse::Ok(content));
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    Downloader().DownloadAsync(planned, destination, nullptr, {});
    EXPECT_EQ(ReadFile(destination), content);
    EXPECT_FALSE(PathExists(part));
    const auto requests = fresh.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      // The refetch must ask for the whole file, not a range after the kept bytes.
      EXPECT_FALSE(requests[0].Range.has_value());
    }
  }
}

// Keeps 200,000 of 600,000 bytes. The request must be the open range "bytes=200000-", and the
// first report counts the kept bytes plus one block: above 200,000 and at most 331,072.
TEST_F(FileDownloaderTest, ResumesAKeptPrefixWithAnOpenRangeAndCountsItInTheProgress) {
  const std::string content = Content(600'000);
  const std::int64_t kept = 200'000;
  MakeDirectories(temp / "update/staging/downloads");
  WriteFile(part, content.substr(0, kept));
  server.Enqueue("/file", ScriptedResponse::Partial(content, kept));
  RecordingSink<UpdateProgress> sink;
  Downloader().DownloadAsync(Planned(content), destination, &sink, {});

  EXPECT_EQ(ReadFile(destination), content);
  EXPECT_EQ(Ranges(), (std::vector<std::optional<std::string>>{"bytes=200000-"}));
  ASSERT_FALSE(sink.reports.empty());
  EXPECT_GT(sink.reports.front().BytesCompleted, kept);
  EXPECT_LE(sink.reports.front().BytesCompleted, kept + 131'072);
  EXPECT_EQ(sink.reports.front().BytesTotal, Size(content));
  EXPECT_EQ(sink.reports.back().BytesCompleted, Size(content));
}

TEST_F(FileDownloaderTest, ResumesTheSmallCaseWithTheRangeFrom100) {
  const std::string content = Content(1000);
  MakeDirectories(temp / "update/staging/downloads");
  WriteFile(part, content.substr(0, 100));
  auto answer = ScriptedResponse::Partial(content, 100);
  // For 1,000 bytes resumed at 100, the answer covers positions 100 to 999 of a complete length of
  // 1000.
  ASSERT_EQ(answer.ContentRange, "bytes 100-999/1000");
  server.Enqueue("/file", answer);
  RecordingSink<UpdateProgress> sink;
  Downloader().DownloadAsync(Planned(content), destination, &sink, {});
  EXPECT_EQ(ReadFile(destination), content);
  EXPECT_EQ(Ranges(), (std::vector<std::optional<std::string>>{"bytes=100-"}));
  ASSERT_FALSE(sink.reports.empty());
  // The first report already includes the 100 kept bytes.
  EXPECT_GT(sink.reports.front().BytesCompleted, 100);
  EXPECT_EQ(sink.reports.front().BytesTotal, 1000);
}

// Every rejected 206 is followed by a second request with no Range, whose full body replaces the
// kept bytes.
TEST_F(FileDownloaderTest, StartsOverWhenTheServerDoesNotContinueTheKeptPrefix) {
  const std::string content = Content(1000);
  const std::string rest = content.substr(100);
  // Builds a 206 carrying bytes 100 to 999, with the given Content-Range or none.
  const auto partial = [&](std::optional<std::string> contentRange) {
    auto response = ScriptedResponse::WithStatus(206);
    response.Body = rest;
    response.ContentRange = std::move(contentRange);
    return response;
  };
  struct Case {
    const char* name;
    ScriptedResponse first;
    // Whether a second request without a range fetches the whole file again.
    bool refetched;
  } cases[] = {
      {"ends at 998", partial("bytes 100-998/1000"), true},
      {"starts at 99", partial("bytes 99-999/1000"), true},
      {"no complete length", partial("bytes 100-999/*"), true},
      {"unit spelled Bytes", partial("Bytes 100-999/1000"), true},
      {"other complete length", partial("bytes 100-999/1001"), true},
      {"no Content-Range", partial(std::nullopt), true},
      {"unsatisfied form", partial("bytes */1000"), true},
      {"two ranges joined", partial("bytes 100-999/1000, bytes 100-999/1000"), true},
      {"trailing text", partial("bytes 100-999/1000x"), true},
      {"positions reversed", partial("bytes 999-100/1000"), true},
      {"416", ScriptedResponse::WithStatus(416), true},
      // Not a continuation either, but a whole file: written from the start at once.
      {"200 with the whole file", ScriptedResponse::Ok(content), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer fresh;
    MakeDirectories(temp / "update/staging/downloads");
    FileSystem::DeleteFile(destination);
    // Garbage that a server's fresh answer must replace, never extend.
    WriteFile(part, std::string(100, 'x'));
    fresh.Enqueue("/file", c.first);
    fresh.Enqueue("/file", ScriptedResponse::Ok(content));
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    const Outcome outcome =
        Capture([&] { Downloader(1).DownloadAsync(planned, destination, nullptr, {}); });
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_EQ(ReadFile(destination), content);
    const auto requests = fresh.Requests();
    ASSERT_EQ(requests.size(), c.refetched ? 2u : 1u);
    // Every case first tries to resume at 100, showing the garbage was taken as a prefix by length
    // alone.
    EXPECT_EQ(requests[0].Range, "bytes=100-");
    if (c.refetched) {
      EXPECT_FALSE(requests[1].Range.has_value());
    }
  }
}

TEST_F(FileDownloaderTest, RefusesContentBeyondOrBesideTheSignedFileAndKeepsNothing) {
  const std::string content = Content(300'000);
  auto oneMore = ScriptedResponse::Ok(content + "x");
  auto oneMoreUnannounced = ScriptedResponse::Ok(content + "x");
  oneMoreUnannounced.OmitContentLength = true;
  std::string altered = content;
  // Changes one byte in the middle, keeping the signed length.
  altered[150'000] ^= 1;
  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* message;
    bool overLength;
  } cases[] = {
      {"one byte more, announced", oneMore,
       "The server returned more bytes than the signed manifest permits.", true},
      {"one byte more, unannounced", oneMoreUnannounced,
       "The server returned more bytes than the signed manifest permits.", true},
      {"right length, wrong content", ScriptedResponse::Ok(altered),
       "The streamed file does not match its signed SHA-256.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer fresh;
    fresh.Serve("/file", c.response);
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    // The length of the partial file when it is deleted: the block that crossed the size
    // must not be in it.
    std::optional<std::int64_t> lengthAtDeletion;
    // Records how long the partial file is at the moment it is unlinked.
    MutationObserverScope observer([&](FileSystem::Mutation mutation, std::string_view path) {
      if (mutation == FileSystem::Mutation::Unlink && path == part) {
        if (const auto length = LengthOf(part)) lengthAtDeletion = length;
      }
    });
    const Outcome outcome =
        Capture([&] { Downloader(4).DownloadAsync(planned, destination, nullptr, {}); });
    EXPECT_EQ(outcome.code, "InvalidDataException");
    EXPECT_EQ(outcome.message, c.message);
    // A single request shows these failures are final, not retried.
    EXPECT_EQ(fresh.Requests().size(), 1u);  // never retried
    EXPECT_FALSE(PathExists(part));
    EXPECT_FALSE(PathExists(destination));
    ASSERT_TRUE(lengthAtDeletion.has_value());
    if (c.overLength) {
      // On over-length, the block that crossed the size was never written, so the file is shorter
      // than the size. A wrong hash is found only after all 300,000 bytes are written.
      EXPECT_LT(*lengthAtDeletion, Size(content));
    } else {
      EXPECT_EQ(*lengthAtDeletion, Size(content));
    }
  }
}

TEST_F(FileDownloaderTest, RefusesAnAnswerInAnEncodingItDidNotAskForAtOnceAndKeepsNothing) {
  const std::string content = Content(300'000);
  const std::int64_t kept = 100'000;
  const auto declaring = [](ScriptedResponse answer, const char* encoding) {
    answer.Headers = {{"Content-Encoding", encoding}};
    return answer;
  };
  // What a server that compresses the file sends: fewer bytes than the signed size.
  const auto compressed = [&](ScriptedResponse answer, const char* encoding) {
    // 2 + 50,000 = 50,002 bytes, far below the 300,000 signed.
    answer.Body = "\x1f\x8b" + Content(50'000, 9);
    return declaring(std::move(answer), encoding);
  };
  struct Case {
    const char* name;
    // The length of the partial file that an earlier run left.
    std::int64_t kept;
    ScriptedResponse answer;
    // The encoding the failure quotes; absent when the download succeeds.
    std::optional<std::string> quoted;
  } cases[] = {
      {"the whole file in gzip", 0, compressed(ScriptedResponse::Ok(content), "gzip"), "gzip"},
      {"the whole file in x-gzip", 0, compressed(ScriptedResponse::Ok(content), "x-gzip"),
       "x-gzip"},
      {"the rest of a kept prefix in gzip", kept,
       compressed(ScriptedResponse::Partial(content, kept), "gzip"), "gzip"},
      {"the whole file in br over a kept prefix", kept,
       compressed(ScriptedResponse::Ok(content), "br"), "br"},
      {"the whole file in identity", 0, declaring(ScriptedResponse::Ok(content), "identity"),
       std::nullopt},
      {"the rest of a kept prefix in IDENTITY", kept,
       declaring(ScriptedResponse::Partial(content, kept), "IDENTITY"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer fresh;
    fresh.Serve("/file", c.answer);
    MakeDirectories(temp / "update/staging/downloads");
    FileSystem::DeleteFile(destination);
    FileSystem::DeleteFile(part);
    if (c.kept > 0) WriteFile(part, content.substr(0, static_cast<std::size_t>(c.kept)));
    PlannedDownload planned = Planned(content);
    planned.Url = fresh.Url("/file");
    MutationRecorder recorder;
    const Outcome outcome =
        Capture([&] { Downloader(4).DownloadAsync(planned, destination, nullptr, {}); });

    const auto requests = fresh.Requests();
    for (const auto& request : requests) {
      // A Range is sent only when a prefix was kept, and each request asks for the identity
      // encoding.
      EXPECT_EQ(request.Range, c.kept > 0 ? std::optional<std::string>("bytes=100000-")
                                          : std::optional<std::string>());
      EXPECT_TRUE(std::find(request.Headers.begin(), request.Headers.end(),
                            std::pair<std::string, std::string>("Accept-Encoding", "identity")) !=
                  request.Headers.end());
    }
    if (!c.quoted) {
      ASSERT_TRUE(outcome.succeeded) << outcome.message;
      EXPECT_EQ(ReadFile(destination), content);
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(outcome.code, "InvalidDataException");
    EXPECT_EQ(outcome.message, "The update server sent a response with the content encoding '" +
                                   *c.quoted + "', which was not requested.");
    // Refused at once: no retry and no fallback to a fresh request.
    EXPECT_EQ(requests.size(), 1u);  // never retried
    EXPECT_FALSE(PathExists(part));
    EXPECT_FALSE(PathExists(destination));
    // Not one compressed byte went into the partial file on the way.
    EXPECT_EQ(recorder.Find(FileSystem::Mutation::Create, part), -1);
    EXPECT_EQ(recorder.Find(FileSystem::Mutation::Write, part), -1);
  }
}

TEST_F(FileDownloaderTest, FailsTheFinalCheckWhenTheFinishedPartialFileIsNotTheStreamedOne) {
  const std::string content = Content(10'000);
  server.Serve("/file", ScriptedResponse::Ok(content));
  // Something else writes to the partial file just as the downloader flushes it.
  bool appended = false;
  // Appends one byte at the first fsync of the partial file, after all streamed bytes were written
  // and matched.
  MutationObserverScope observer([&](FileSystem::Mutation mutation, std::string_view path) {
    // The flag limits the append to the first sync.
    if (mutation != FileSystem::Mutation::Sync || path != part || appended) return;
    appended = true;
    const int descriptor = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, "!", 1), 1);
    ::close(descriptor);
  });
  const Outcome outcome =
      Capture([&] { Downloader(4).DownloadAsync(Planned(content), destination, nullptr, {}); });
  EXPECT_TRUE(appended);
  EXPECT_EQ(outcome.code, "InvalidDataException");
  // The streamed bytes were right, yet the download fails. This shows the finished file on disk is
  // checked again for size and hash after flushing.
  EXPECT_EQ(outcome.message,
            "Downloaded file 'app/main/1.4.0/resources/app.asar' did not match its signed size "
            "and SHA-256.");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(PathExists(part));
  EXPECT_FALSE(PathExists(destination));
}

TEST_F(FileDownloaderTest, FetchesAnEmptyFileWithoutARange) {
  MakeDirectories(temp / "update/staging/downloads");
  // An empty partial file gives no prefix, so no open range from 0 is sent.
  WriteFile(part, "");  // an empty partial file is no prefix to continue
  server.Enqueue("/file", ScriptedResponse::Ok(""));
  Downloader().DownloadAsync(Planned(""), destination, nullptr, {});
  EXPECT_EQ(LengthOf(destination), 0);
  EXPECT_FALSE(PathExists(part));
  EXPECT_EQ(Ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// The partial file is fsynced before its rename, and the directory is fsynced after the rename as
// the very last mutation.
TEST_F(FileDownloaderTest, MakesTheFileAndItsDirectoryEntryDurableBeforeItIsDone) {
  const std::string content = Content(10'000);
  server.Enqueue("/file", ScriptedResponse::Ok(content));
  std::vector<std::pair<FileSystem::Mutation, std::string>> mutations;
  MutationObserverScope observer([&](FileSystem::Mutation mutation, std::string_view path) {
    mutations.emplace_back(mutation, std::string(path));
  });
  Downloader().DownloadAsync(Planned(content), destination, nullptr, {});
  const auto at = [&](FileSystem::Mutation mutation, const std::string& path) {
    // Scans backwards so each index is the last occurrence; mutations.size() means not found.
    for (std::size_t i = mutations.size(); i-- > 0;) {
      if (mutations[i].first == mutation && mutations[i].second == path) return i;
    }
    return mutations.size();
  };
  const std::size_t sync = at(FileSystem::Mutation::Sync, part);
  const std::size_t rename = at(FileSystem::Mutation::Rename, part);
  const std::size_t directory =
      at(FileSystem::Mutation::SyncDirectory, FileSystem::GetDirectoryName(destination));
  // Guards the comparisons below against a missing directory sync, whose index would equal the
  // size.
  ASSERT_LT(directory, mutations.size());
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, directory);
  EXPECT_EQ(directory, mutations.size() - 1);
}

// Each finished file costs one fsync and its directory one, whoever flushes them: the
// downloader at once, or the caller's batch, before which the download has flushed nothing.
// A complete partial file kept from an earlier process is synced all the same.
TEST_F(FileDownloaderTest, FlushesEachFileOnceAtOnceOrThroughTheCallersBatch) {
  // Both with and without a batch, each case must show exactly one file fsync and one directory
  // fsync.
  const std::string content = Content(10'000);
  const std::string directory = FileSystem::GetDirectoryName(destination);
  server.Serve("/file", ScriptedResponse::Ok(content));
  MakeDirectories(directory);
  struct Case {
    const char* name;
    bool batch;
    bool keptPart;
    // The fsyncs in order, and "flush" where the caller flushed its batch.
    std::vector<std::string> syncs;
  };
  // Without a batch, the partial file is synced before the rename and then its directory. With
  // one, nothing is synced before Flush, which then syncs the renamed destination and its
  // directory.
  const Case cases[] = {
      {"fetched, synced at once", false, false, {"file " + part, "directory " + directory}},
      {"kept, synced at once", false, true, {"file " + part, "directory " + directory}},
      {"fetched, through a batch",
       true,
       false,
       {"flush", "file " + destination, "directory " + directory}},
      {"kept, through a batch",
       true,
       true,
       {"flush", "file " + destination, "directory " + directory}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSystem::DeleteFile(destination);
    // A complete kept partial file is moved into place without a request but is still synced like
    // a fetched one.
    if (c.keptPart) WriteFile(part, content);
    std::vector<std::string> syncs;
    {
      MutationObserverScope observer([&](FileSystem::Mutation mutation, std::string_view path) {
        if (mutation == FileSystem::Mutation::Sync) syncs.push_back("file " + std::string(path));
        if (mutation == FileSystem::Mutation::SyncDirectory) {
          syncs.push_back("directory " + std::string(path));
        }
      });
      // Created in every case but passed to the download only when the case uses a batch.
      Vorn::Update::Core::DurabilityBatch batch;
      Downloader().DownloadAsync(Planned(content), destination, nullptr, {},
                                 c.batch ? &batch : nullptr);
      if (c.batch) {
        // Marks where in the recorded order the caller's flush began.
        syncs.emplace_back("flush");
        batch.Flush();
      }
    }
    EXPECT_EQ(syncs, c.syncs);
    EXPECT_EQ(ReadFile(destination), content);
    EXPECT_FALSE(PathExists(part));
  }
}

TEST_F(FileDownloaderTest, CancellationDuringAPauseEndsTheDownloadAndKeepsThePartialFile) {
  const std::string content = Content(300'000);
  auto stall = ScriptedResponse::Ok(content);
  // The first answer sends 100,000 bytes and then goes silent, so that attempt ends on the idle
  // time-out.
  stall.StallAfter = 100'000;
  server.Enqueue("/file", stall);
  // Any later request would be served as ranges; the single recorded request shows none was sent.
  server.Serve("/file", ServingRanges(content));
  CancellationSource source;
  // The first attempt ends after the idle time-out; the pause after it is long.
  std::thread canceller([&] {
    // Idle + 400 ms lands after the first attempt timed out and inside the 5 s pause before a
    // second one.
    std::this_thread::sleep_for(Idle + 400ms);
    source.Cancel();
  });
  const auto started = SteadyClock::now();
  const Outcome outcome = Capture([&] {
    FileDownloader(client, Idle, 4, {.First = 5s, .Longest = 5s})
        .DownloadAsync(Planned(content), destination, nullptr, source.Token());
  });
  canceller.join();
  // Finishing well before the 5 s pause could end shows cancellation cut the pause short.
  EXPECT_LT(SteadyClock::now() - started, 4s);
  EXPECT_EQ(outcome.code, "OperationCanceledException");
  EXPECT_EQ(server.Requests().size(), 1u);
  // The 100,000 received bytes stay in the partial file for a later resume.
  EXPECT_EQ(ReadFile(part), content.substr(0, 100'000));
  EXPECT_FALSE(PathExists(destination));
}

// Each bad input fails as InvalidDataException before any request, shown by the empty request list
// at the end.
TEST_F(FileDownloaderTest, RefusesANegativeSizeAndADestinationThatNamesNoFile) {
  PlannedDownload negative = Planned("");
  negative.Size = -1;
  struct Case {
    const char* name;
    PlannedDownload file;
    std::string destination;
    const char* message;
  } cases[] = {
      {"negative size", negative, destination, "The download size is invalid."},
      {"the root", Planned(""), "/", "The download destination is invalid."},
      {"a directory path", Planned(""), temp / "downloads/",
       "The download destination is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        Capture([&] { Downloader().DownloadAsync(c.file, c.destination, nullptr, {}); });
    EXPECT_EQ(outcome.code, "InvalidDataException");
    EXPECT_EQ(outcome.message, c.message);
  }
  // Validation happens before any network traffic in every case.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(FileDownloaderNginx, DownloadsOverTlsAndContinuesAKeptPrefixWithARealRange) {
  NginxServer& nginx = NginxServer::Shared();
  // 1,000,003 bytes, so the resumed tail below is 600,003 bytes.
  const std::string content = Content(1'000'003, 11);
  const std::string hash = Sha256Of(content);
  // The stored path is the hash placed under a directory named by its first two characters.
  const std::string relative = "files/sha256/" + hash.substr(0, 2) + "/" + hash;
  nginx.WriteFile(relative, content);
  HttpClientSettings settings;
  settings.ExtraCertificateAuthorities = NginxServer::AuthorityCertificate();
  // A 5 s idle time-out and 2 attempts, with a client that also trusts the test server's
  // authority.
  const FileDownloader downloader(CreateHttpClient(settings), 5s, 2);
  const PlannedDownload planned{.Path = "models/speech/2.0.0/model.bin",
                                .Size = Size(content),
                                .Sha256 = hash,
                                .Url = NginxServer::BaseAddress() + relative};
  TempDirectory temp;
  const std::string destination = temp / "downloads/" + hash;

  downloader.DownloadAsync(planned, destination, nullptr, {});
  EXPECT_EQ(ReadFile(destination), content);

  FileSystem::DeleteFile(destination);
  // Leaves a 400,000-byte prefix so the second run must resume with a real Range.
  WriteFile(destination + ".part", content.substr(0, 400'000));
  RecordingSink<UpdateProgress> sink;
  downloader.DownloadAsync(planned, destination, &sink, {});
  EXPECT_EQ(ReadFile(destination), content);
  EXPECT_FALSE(PathExists(destination + ".part"));
  ASSERT_FALSE(sink.reports.empty());
  // The first report already includes the 400,000 kept bytes.
  EXPECT_GT(sink.reports.front().BytesCompleted, 400'000);

  const auto log = nginx.AccessLog();
  ASSERT_GE(log.size(), 2u);
  // The last two log lines are the first full 200 with no range, sending 1,000,003 bytes, and the
  // resumed 206 for "bytes=400000-", sending 600,003 bytes.
  EXPECT_EQ(log[log.size() - 2], "GET /upload/" + relative +
                                     " HTTP/1.1 200 range=- sent=" + std::to_string(Size(content)));
  EXPECT_EQ(log.back(), "GET /upload/" + relative + " HTTP/1.1 206 range=bytes=400000- sent=" +
                            std::to_string(Size(content) - 400'000));
}
