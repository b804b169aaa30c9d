#pragma once

// Random content, outcomes that a table can compare, and a downloader against the scripted
// server, shared by the file downloader's suites.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Download/FileDownloader.h"

namespace Vorn::Testing::Downloads {

// The suites take the platform's names, the downloader's and these helpers through this
// namespace.
using namespace Vorn::Platform;
using namespace std::chrono_literals;
using Vorn::Update::Core::FileDownloader;
using Vorn::Update::Core::IProgressSink;
using Vorn::Update::Core::PlannedDownload;
using Vorn::Update::Core::UpdateProgress;

using Interrupted = FileDownloader::DownloadInterruptedException;

// The idle limit of the tests that run into it. It bounds the connection and the request
// too, so a test that only needs an answer takes the product's limit instead: on a loaded
// machine 200 ms can pass before a request reaches the server, and the attempt it cuts
// short is one the server never logged.
inline constexpr std::chrono::milliseconds Idle = 200ms;
inline constexpr std::chrono::milliseconds Ample = 20s;
inline constexpr FileDownloader::RetryDelays Quick{.First = 10ms, .Longest = 40ms};

inline std::string Content(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

inline std::int64_t Size(const std::string& content) {
  return static_cast<std::int64_t>(content.size());
}

// Answers a range request the way a store that keeps the file whole does.
inline ScriptedHandler ServingRanges(const std::string& content) {
  return [content](const ScriptedRequest& request) {
    if (request.Range && request.Range->starts_with("bytes=")) {
      return ScriptedResponse::Partial(content, std::stoll(request.Range->substr(6)));
    }
    return ScriptedResponse::Ok(content);
  };
}

// What a call ended with, so that a table can compare failures of different kinds.
struct Outcome {
  bool succeeded = false;
  std::string code;
  std::string message;
  std::optional<int> status;
  bool isIOException = false;
  std::exception_ptr inner;
};

inline Outcome Capture(const std::function<void()>& action) {
  Outcome outcome;
  try {
    action();
    outcome.succeeded = true;
  } catch (const HttpRequestException& failure) {
    outcome.code = failure.Code();
    outcome.message = failure.Message();
    outcome.status = failure.StatusCode();
  } catch (const Exception& failure) {
    outcome.code = failure.Code();
    outcome.message = failure.Message();
    outcome.isIOException = dynamic_cast<const IOException*>(&failure) != nullptr;
    outcome.inner = failure.Inner();
  }
  return outcome;
}

template <class Kind>
inline bool IsKind(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const Kind&) {
    return true;
  } catch (...) {
    return false;
  }
}

inline std::optional<std::int64_t> LengthOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_size;
}

class FileDownloaderTest : public ::testing::Test {
 protected:
  FileDownloaderTest() {
    // The first request of a process also opens libcurl and the TLS libraries, which on a
    // loaded machine can take longer than the short idle limit that a test counts on.
    try {
      client->Send(HttpRequest{.Url = server.Url("/warm-up"), .RangeFrom = std::nullopt},
                   CancellationToken::None());
    } catch (const Exception&) {
    }
    server.Clear();
  }

  FileDownloader Downloader(std::int32_t attempts = 4, FileDownloader::RetryDelays delays = Quick,
                            std::chrono::milliseconds idle = Ample) const {
    return FileDownloader(client, idle, attempts, delays);
  }

  PlannedDownload Planned(const std::string& content) const {
    return PlannedDownload{.Path = "app/main/1.4.0/resources/app.asar",
                           .Size = Size(content),
                           .Sha256 = Sha256Of(content),
                           .Url = server.Url("/file")};
  }

  std::vector<std::optional<std::string>> Ranges() const {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : server.Requests()) ranges.push_back(request.Range);
    return ranges;
  }

  TempDirectory temp;
  ScriptedHttpServer server;
  std::shared_ptr<IHttpClient> client = CreateHttpClient();
  // In a directory that does not exist yet: the download creates it.
  std::string destination = temp / "update/staging/downloads/0a1b";
  std::string part = destination + ".part";
};

}  // namespace Vorn::Testing::Downloads
