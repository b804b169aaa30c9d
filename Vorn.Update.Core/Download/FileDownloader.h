#pragma once

// Fetches one file of a release from the content-addressed file store and leaves it at its
// destination only with exactly the planned size and SHA-256. A partly fetched file waits
// beside the destination as "<destination>.part" and is continued with an open byte range;
// interruptions, time-outs and some server answers are retried a bounded number of times
// with a growing pause. No byte beyond the planned size is ever written, the content is
// hashed while it streams, and the finished file is read and verified once more before it
// is moved into place, so a file at the destination is always a verified one.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Download/UpdateProgress.h"
#include "Vorn.Update.Core/Durability/DurabilityBatch.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"

namespace Vorn::Update::Core {

class FileDownloader {
 public:
  // A break in the transfer that a further attempt may overcome. Outside the downloader it
  // is an IOException reported by its code.
  class DownloadInterruptedException : public Platform::IOException {
   public:
    using Platform::IOException::IOException;
    std::string_view Code() const noexcept override { return "DownloadInterruptedException"; }
  };

  // The pauses between attempts: First after the first attempt, doubled after each later
  // one, never more than Longest.
  struct RetryDelays {
    Platform::SteadyClock::duration First = std::chrono::milliseconds(250);
    Platform::SteadyClock::duration Longest = std::chrono::milliseconds(2000);

    bool operator==(const RetryDelays&) const = default;
  };

  static constexpr Platform::SteadyClock::duration DefaultIdleTimeout = std::chrono::seconds(20);
  static constexpr std::int32_t DefaultMaxAttempts = 4;
  static constexpr std::int32_t LargestMaxAttempts = 10;

  // The client is shared: the downloader neither configures nor closes it.
  explicit FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient);
  // Checked in this order: a null client (ArgumentNullException "httpClient"), an idle
  // time-out that is not positive ("idleTimeout"), attempts outside 1 to 10
  // ("maxAttempts"), pauses that are negative or whose longest is below the first
  // ("retryDelays"), the latter three ArgumentOutOfRangeException.
  FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient,
                 Platform::SteadyClock::duration idleTimeout, std::int32_t maxAttempts);
  FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient,
                 Platform::SteadyClock::duration idleTimeout, std::int32_t maxAttempts,
                 RetryDelays retryDelays);

  Platform::SteadyClock::duration IdleTimeout() const noexcept { return idleTimeout_; }
  std::int32_t MaxAttempts() const noexcept { return maxAttempts_; }
  const RetryDelays& Delays() const noexcept { return retryDelays_; }

  // Returns once `destination` holds the verified file. The form of file.Sha256 and
  // file.Url is not checked: the caller has validated its plan, and file.Url is absolute.
  // `progress` may be null; it hears "downloading" after every block written.
  //
  // Without `durability` the file and its directory entry are on the disk on return. With
  // it, the file's write-back is only started and the file and its directory are added to
  // the batch: nothing may rely on the file until the caller has flushed the batch.
  void DownloadAsync(const PlannedDownload& file, std::string_view destination,
                     IProgressSink<UpdateProgress>* progress,
                     const Platform::CancellationToken& token,
                     DurabilityBatch* durability = nullptr) const;

  // The pause after attempt number `attempt` (1 for the first).
  Platform::SteadyClock::duration RetryDelay(std::int32_t attempt) const noexcept;

  // Whether a further attempt may overcome `failure`: never once `token` is signalled;
  // an interruption, a transport failure without a status and the statuses 408, 429 and
  // 500 or above are; nothing else is.
  static bool IsRetryable(const std::exception_ptr& failure,
                          const Platform::CancellationToken& token);

  // Whether a response continues a file of `size` bytes exactly at `offset`: status 206
  // with the Content-Range "bytes <offset>-<size - 1>/<size>".
  static bool IsValidRangeResponse(const Platform::IHttpResponse& response, std::int64_t offset,
                                   std::int64_t size);

  // The length of the partial file at `partPath` that may be continued: 0 when it is
  // missing, and 0 after deleting it when it is longer than `size`.
  static std::int64_t NormalizePartialFile(const std::string& partPath, std::int64_t size);

  // Whether the regular file at `path` has file.Size bytes whose SHA-256 is file.Sha256
  // (letter case aside). The length is compared first; the content is read only when it
  // matches.
  static bool VerifyFileAsync(const std::string& path, const PlannedDownload& file,
                              const Platform::CancellationToken& token);

 private:
  void DownloadToPartAsync(const PlannedDownload& file, const std::string& partPath,
                           std::int64_t offset, IProgressSink<UpdateProgress>* progress,
                           std::span<std::uint8_t> buffer, bool syncNow,
                           const Platform::CancellationToken& token) const;
  std::unique_ptr<Platform::IHttpResponse> SendAsync(
      const std::string& url, std::int64_t offset, const Platform::CancellationToken& token) const;
  void WriteResponseAsync(Platform::IHttpResponse& response, const PlannedDownload& file,
                          const std::string& partPath, bool append, std::int64_t offset,
                          IProgressSink<UpdateProgress>* progress, std::span<std::uint8_t> buffer,
                          bool syncNow, const Platform::CancellationToken& token) const;
  std::size_t ReadWithIdleTimeoutAsync(Platform::IHttpResponse& response,
                                       std::span<std::uint8_t> buffer,
                                       const Platform::CancellationToken& token) const;

  std::shared_ptr<Platform::IHttpClient> httpClient_;
  Platform::SteadyClock::duration idleTimeout_;
  std::int32_t maxAttempts_;
  RetryDelays retryDelays_;
};

}  // namespace Vorn::Update::Core
