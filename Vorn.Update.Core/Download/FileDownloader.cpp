#include "Vorn.Update.Core/Download/FileDownloader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"

namespace Vorn::Update::Core {

namespace {

namespace FileSystem = Platform::FileSystem;
using Platform::CancellationToken;
using Platform::IHttpResponse;
using Platform::InvalidDataException;
using Platform::SteadyClock;

constexpr std::string_view PartSuffix = ".part";
constexpr int PartialContent = 206;
constexpr int RangeNotSatisfiable = 416;

// What a Content-Range value says; a position or length given as "*" is absent.
struct ContentRange {
  std::string_view Unit;
  std::optional<std::int64_t> First;
  std::optional<std::int64_t> Last;
  std::optional<std::int64_t> Length;
};

// Consumes a run of decimal digits that fits in 64 bits.
std::optional<std::int64_t> TakeNumber(std::string_view& text) {
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < text.size() && Platform::Text::IsAsciiDigit(text[digits])) {
    const int digit = text[digits] - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool TakeChar(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

// "<unit> <first>-<last>/<length>", "<unit> <first>-<last>/*" or "<unit> */<length>";
// anything else (two values joined by the client, a missing part) is no range at all.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
  ContentRange range;
  const std::size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  range.Unit = text.substr(0, blank);
  text.remove_prefix(blank);
  while (TakeChar(text, ' ')) {
  }
  if (!TakeChar(text, '*')) {
    range.First = TakeNumber(text);
    if (!range.First || !TakeChar(text, '-')) return std::nullopt;
    range.Last = TakeNumber(text);
    if (!range.Last || *range.Last < *range.First) return std::nullopt;
  }
  if (!TakeChar(text, '/')) return std::nullopt;
  if (!TakeChar(text, '*')) {
    range.Length = TakeNumber(text);
    if (!range.Length) return std::nullopt;
  } else if (!range.First) {
    return std::nullopt;  // "*/*" says nothing
  }
  if (!text.empty()) return std::nullopt;
  return range;
}

// The destination's entry, its content and its directory's entry reach the disk before the
// download counts as done: the transaction records "downloaded" in its journal next, and
// that record must never survive a power cut that the files did not. With a batch they are
// left to the caller's flush before that record, once for all downloads.
void MakeDurable(const std::string& path, const std::string& directory,
                 DurabilityBatch* durability) {
  if (durability != nullptr) {
    durability->AddFile(path);
    durability->AddDirectory(directory);
    return;
  }
  FileSystem::File::OpenForRead(path).Sync();
  FileSystem::FsyncDirectory(directory);
}

// `synced` tells a partial file this call has just written and flushed from one that an
// earlier process may have left unsynced.
void MoveIntoPlace(const std::string& partPath, const std::string& destination,
                   const std::string& directory, bool synced, DurabilityBatch* durability) {
  if (durability != nullptr) {
    FileSystem::RenameFile(partPath, destination);
    MakeDurable(destination, directory, durability);
    return;
  }
  if (!synced) FileSystem::File::OpenForRead(partPath).Sync();
  FileSystem::RenameFile(partPath, destination);
  FileSystem::FsyncDirectory(directory);
}

}  // namespace

FileDownloader::FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient)
    : FileDownloader(std::move(httpClient), DefaultIdleTimeout, DefaultMaxAttempts) {}

FileDownloader::FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient,
                               SteadyClock::duration idleTimeout, std::int32_t maxAttempts)
    : FileDownloader(std::move(httpClient), idleTimeout, maxAttempts, RetryDelays{}) {}

FileDownloader::FileDownloader(std::shared_ptr<Platform::IHttpClient> httpClient,
                               SteadyClock::duration idleTimeout, std::int32_t maxAttempts,
                               RetryDelays retryDelays)
    : httpClient_(std::move(httpClient)),
      idleTimeout_(idleTimeout),
      maxAttempts_(maxAttempts),
      retryDelays_(retryDelays) {
  constexpr const char* OutOfRange = "Specified argument was out of the range of valid values.";
  if (!httpClient_) throw Platform::ArgumentNullException("Value cannot be null.", "httpClient");
  if (idleTimeout_ <= SteadyClock::duration::zero()) {
    throw Platform::ArgumentOutOfRangeException(OutOfRange, "idleTimeout");
  }
  if (maxAttempts_ < 1 || maxAttempts_ > LargestMaxAttempts) {
    throw Platform::ArgumentOutOfRangeException(OutOfRange, "maxAttempts");
  }
  if (retryDelays_.First < SteadyClock::duration::zero() ||
      retryDelays_.Longest < retryDelays_.First) {
    throw Platform::ArgumentOutOfRangeException(OutOfRange, "retryDelays");
  }
}

void FileDownloader::DownloadAsync(const PlannedDownload& file, std::string_view destination,
                                   IProgressSink<UpdateProgress>* progress,
                                   const CancellationToken& token,
                                   DurabilityBatch* durability) const {
  if (file.Size < 0) throw InvalidDataException("The download size is invalid.");
  const std::string target = FileSystem::GetFullPath(destination);
  const std::string directory = FileSystem::GetDirectoryName(target);
  // A destination ending in '/' names no file: its partial file would be a hidden ".part"
  // inside that directory.
  if (directory.empty() || FileSystem::GetFileName(target).empty()) {
    throw InvalidDataException("The download destination is invalid.");
  }
  DurableDirectory::CreateDirectories(directory);
  const std::string partPath = target + std::string(PartSuffix);

  if (FileSystem::QueryAttributes(target).Status == FileSystem::AttributeStatus::Found) {
    if (VerifyFileAsync(target, file, token)) {
      // It may come from a process that ended before it synced it.
      MakeDurable(target, directory, durability);
      return;
    }
    FileSystem::DeleteFile(target);
  }

  const std::int64_t kept = NormalizePartialFile(partPath, file.Size);
  if (kept == file.Size && kept > 0) {
    if (VerifyFileAsync(partPath, file, token)) {
      MoveIntoPlace(partPath, target, directory, false, durability);
      return;
    }
    FileSystem::DeleteFile(partPath);
  }

  // One buffer serves every attempt of this download; it is fully overwritten by each read
  // before any of it is used.
  const auto storage =
      std::make_unique_for_overwrite<std::uint8_t[]>(FileSystem::HashingBufferSize);
  const std::span<std::uint8_t> buffer(storage.get(), FileSystem::HashingBufferSize);

  for (std::int32_t attempt = 1;; ++attempt) {
    token.ThrowIfCancellationRequested();
    const std::int64_t offset = NormalizePartialFile(partPath, file.Size);
    try {
      DownloadToPartAsync(file, partPath, offset, progress, buffer, durability == nullptr, token);
      if (!VerifyFileAsync(partPath, file, token)) {
        throw InvalidDataException("Downloaded file '" + file.Path +
                                   "' did not match its signed size and SHA-256.");
      }
      MoveIntoPlace(partPath, target, directory, true, durability);
      return;
    } catch (const InvalidDataException&) {
      // Never retried: the server's content itself is wrong, so nothing of it may be kept
      // for a later call to continue from.
      FileSystem::DeleteFile(partPath);
      FileSystem::DeleteFile(target);
      throw;
    } catch (...) {
      if (attempt >= maxAttempts_ || !IsRetryable(std::current_exception(), token)) throw;
    }
    Platform::Delay(RetryDelay(attempt), token);
  }
}

SteadyClock::duration FileDownloader::RetryDelay(std::int32_t attempt) const noexcept {
  SteadyClock::duration delay = retryDelays_.First;
  for (std::int32_t after = 1;
       after < attempt && delay > SteadyClock::duration::zero() && delay < retryDelays_.Longest;
       ++after) {
    delay *= 2;
  }
  return std::min(delay, retryDelays_.Longest);
}

bool FileDownloader::IsRetryable(const std::exception_ptr& failure,
                                 const CancellationToken& token) {
  if (!failure || token.IsCancellationRequested()) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const DownloadInterruptedException&) {
    return true;
  } catch (const Platform::HttpRequestException& request) {
    const std::optional<int>& status = request.StatusCode();
    return !status || *status == 408 || *status == 429 || *status >= 500;
  } catch (...) {
    return false;
  }
}

bool FileDownloader::IsValidRangeResponse(const IHttpResponse& response, std::int64_t offset,
                                          std::int64_t size) {
  if (response.StatusCode() != PartialContent || !response.ContentRange()) return false;
  const std::optional<ContentRange> range = ParseContentRange(*response.ContentRange());
  return range && range->Unit == "bytes" && range->First == offset && range->Last == size - 1 &&
         range->Length == size;
}

std::int64_t FileDownloader::NormalizePartialFile(const std::string& partPath, std::int64_t size) {
  // Denied access is not absence: it propagates as its kind.
  const auto attributes = FileSystem::FindAttributes(partPath);
  if (!attributes) return 0;
  if (attributes->Size > size) {
    FileSystem::DeleteFile(partPath);
    return 0;
  }
  return attributes->Size;
}

bool FileDownloader::VerifyFileAsync(const std::string& path, const PlannedDownload& file,
                                     const CancellationToken& token) {
  token.ThrowIfCancellationRequested();
  FileSystem::HashingFile input = FileSystem::HashingFile::Open(path);
  if (input.Size() != file.Size) return false;
  const Platform::Crypto::Sha256Digest digest = input.HashToEnd(token);
  return Sha256Text::Matches(digest, file.Sha256);
}

void FileDownloader::DownloadToPartAsync(const PlannedDownload& file, const std::string& partPath,
                                         std::int64_t offset,
                                         IProgressSink<UpdateProgress>* progress,
                                         std::span<std::uint8_t> buffer, bool syncNow,
                                         const CancellationToken& token) const {
  std::unique_ptr<IHttpResponse> response = SendAsync(file.Url, offset, token);
  const bool resume = offset > 0 && IsValidRangeResponse(*response, offset, file.Size);
  const int status = response->StatusCode();
  if (offset > 0 && ((status == PartialContent && !resume) || status == RangeNotSatisfiable)) {
    // The server cannot continue this file where it stands: what is kept may not even be
    // a prefix of it, so fetch the whole file again.
    response.reset();
    FileSystem::DeleteFile(partPath);
    response = SendAsync(file.Url, 0, token);
    Platform::EnsureSuccess(*response);
    WriteResponseAsync(*response, file, partPath, false, 0, progress, buffer, syncNow, token);
    return;
  }
  Platform::EnsureSuccess(*response);
  WriteResponseAsync(*response, file, partPath, resume, resume ? offset : 0, progress, buffer,
                     syncNow, token);
}

std::unique_ptr<IHttpResponse> FileDownloader::SendAsync(const std::string& url,
                                                         std::int64_t offset,
                                                         const CancellationToken& token) const {
  Platform::HttpRequest request{.Url = url, .RangeFrom = std::nullopt};
  if (offset > 0) request.RangeFrom = offset;
  // Taken before the request starts, so name lookup, connecting and TLS count against it.
  const CancellationToken headers = token.WithTimeout(idleTimeout_);
  try {
    return httpClient_->Send(request, headers);
  } catch (const Platform::OperationCanceledException&) {
    if (token.IsCancellationRequested()) throw;
    throw DownloadInterruptedException("The update server did not return response headers in time.",
                                       std::current_exception());
  }
}

void FileDownloader::WriteResponseAsync(IHttpResponse& response, const PlannedDownload& file,
                                        const std::string& partPath, bool append,
                                        std::int64_t offset,
                                        IProgressSink<UpdateProgress>* progress,
                                        std::span<std::uint8_t> buffer, bool syncNow,
                                        const CancellationToken& token) const {
  Platform::Crypto::Sha256Hasher hasher;
  if (append) {
    // The digest has to cover the whole file, so the kept prefix is hashed again first.
    FileSystem::HashingFile prefix = FileSystem::HashingFile::Open(partPath);
    for (;;) {
      token.ThrowIfCancellationRequested();
      const std::size_t count = prefix.Read(buffer);
      if (count == 0) break;
      hasher.Update(buffer.first(count));
    }
  }

  FileSystem::File output = [&] {
    if (append) return FileSystem::File::OpenForAppend(partPath);
    FileSystem::DeleteFile(partPath);
    return FileSystem::File::CreateExclusive(partPath);
  }();
  for (;;) {
    const std::size_t count = ReadWithIdleTimeoutAsync(response, buffer, token);
    if (count == 0) break;
    // offset never exceeds file.Size, so the difference cannot overflow.
    if (static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(file.Size - offset)) {
      throw InvalidDataException(
          "The server returned more bytes than the signed manifest permits.");
    }
    offset += static_cast<std::int64_t>(count);
    const auto block = buffer.first(count);
    hasher.Update(block);
    output.WriteAll(block);
    if (progress != nullptr) {
      progress->Report(UpdateProgress{.Phase = "downloading",
                                      .Path = file.Path,
                                      .BytesCompleted = offset,
                                      .BytesTotal = file.Size,
                                      .Version = std::nullopt});
    }
  }
  // The one fsync of this file's data, unless the caller flushes it later with others; a
  // partial file that stays for a later attempt needs none until it is used.
  if (syncNow) {
    output.Sync();
  } else {
    output.StartWriteBack();
  }
  output.Close();

  if (offset != file.Size) {
    throw DownloadInterruptedException(
        "The update response ended before the signed file size was reached.");
  }
  if (!Sha256Text::Matches(hasher.Finish(), file.Sha256)) {
    throw InvalidDataException("The streamed file does not match its signed SHA-256.");
  }
}

std::size_t FileDownloader::ReadWithIdleTimeoutAsync(IHttpResponse& response,
                                                     std::span<std::uint8_t> buffer,
                                                     const CancellationToken& token) const {
  // A fresh limit for every read: a body that keeps arriving, however slowly, is never cut
  // off; only a silence as long as the idle time-out is.
  try {
    return response.Read(buffer, token.WithTimeout(idleTimeout_));
  } catch (const Platform::OperationCanceledException&) {
    if (token.IsCancellationRequested()) throw;
    throw DownloadInterruptedException("The update download stopped receiving data.",
                                       std::current_exception());
  } catch (const Platform::IOException&) {
    throw DownloadInterruptedException("The update download connection was interrupted.",
                                       std::current_exception());
  }
}

}  // namespace Vorn::Update::Core
