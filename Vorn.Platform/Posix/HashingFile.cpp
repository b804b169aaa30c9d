#include "Vorn.Platform/HashingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform::FileSystem {

namespace {

// Closes a descriptor that is not yet owned by a HashingFile when the checks after the
// open throw.
class PendingFd {
 public:
  explicit PendingFd(int fd) noexcept : fd_(fd) {}
  PendingFd(const PendingFd&) = delete;
  PendingFd& operator=(const PendingFd&) = delete;
  ~PendingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Only a regular file gets this far, so the kind needs no mapping.
FileAttributes RegularFileAttributes(const struct stat& info) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return FileAttributes{
      .Kind = FileKind::File,
      .Size = static_cast<std::int64_t>(info.st_size),
      .Mode = static_cast<std::uint32_t>(info.st_mode),
      .LastWriteTimeUtc = TruncateToTicks(modified),
      .Device = static_cast<std::uint64_t>(info.st_dev),
      .Inode = static_cast<std::uint64_t>(info.st_ino),
  };
}

}  // namespace

void ThrowNotRegularFile(std::string_view path) {
  throw IOException("The file is not a regular file: '" + std::string(path) + "'.");
}

HashingFile HashingFile::Open(std::string_view path) {
  const std::string cpath(path);
  int fd = -1;
  do {
    fd = ::open(cpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowSystemError(errno, path);
  PendingFd pending(fd);

  struct stat info {};
  if (::fstat(pending.Get(), &info) != 0) ThrowSystemError(errno, path);
  // The descriptor, not an earlier lstat, decides: the entry may have been swapped for a
  // FIFO or a device since the caller looked at it.
  if (!S_ISREG(info.st_mode)) ThrowNotRegularFile(path);
  // Only a hint: a file system that cannot use it reads the file just the same.
  (void)::posix_fadvise(pending.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return HashingFile(pending.Release(), cpath, RegularFileAttributes(info));
}

HashingFile::HashingFile(int fd, std::string path, FileAttributes attributes) noexcept
    : fd_(fd), path_(std::move(path)), attributes_(attributes) {}

HashingFile::HashingFile(HashingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      attributes_(other.attributes_) {}

HashingFile& HashingFile::operator=(HashingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    attributes_ = other.attributes_;
  }
  return *this;
}

HashingFile::~HashingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t HashingFile::Read(std::span<std::uint8_t> buffer) {
  ssize_t count = 0;
  do {
    count = ::read(fd_, buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) ThrowSystemError(errno, path_);
  return static_cast<std::size_t>(count);
}

Crypto::Sha256Digest HashingFile::HashToEnd(const CancellationToken& token,
                                            const HashedChunkSink& sink) {
  // Left uninitialised: every byte that is hashed was read into it first.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(HashingBufferSize);
  const std::span<std::uint8_t> whole(buffer.get(), HashingBufferSize);
  Crypto::Sha256Hasher hasher;
  for (;;) {
    token.ThrowIfCancellationRequested();
    const std::size_t count = Read(whole);
    if (count == 0) break;
    const auto chunk = whole.first(count);
    hasher.Update(chunk);
    if (sink) sink(chunk);
  }
  return hasher.Finish();
}

FileDigest HashFile(std::string_view path, const CancellationToken& token,
                    const HashedChunkSink& sink) {
  token.ThrowIfCancellationRequested();
  HashingFile file = HashingFile::Open(path);
  const Crypto::Sha256Digest digest = file.HashToEnd(token, sink);
  return FileDigest{
      .Size = file.Size(),
      .Sha256 = digest,
      .LastWriteTimeUtc = file.LastWriteTimeUtc(),
  };
}

}  // namespace Vorn::Platform::FileSystem
