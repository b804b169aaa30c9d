#include "Vorn.Platform/HashingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Posix/StatAttributes.h"
#include "Vorn.Platform/Posix/UniqueFd.h"

namespace Vorn::Platform::FileSystem {

HashingFile HashingFile::Open(std::string_view path) {
  const std::string cpath(path);
  int fd = -1;
  do {
    fd = ::open(cpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowSystemError(errno, path);
  Posix::UniqueFd pending(fd);

  struct stat info {};
  if (::fstat(pending.Get(), &info) != 0) ThrowSystemError(errno, path);
  // The descriptor, not an earlier lstat, decides: the entry may have been swapped for a
  // FIFO or a device since the caller looked at it.
  if (!S_ISREG(info.st_mode)) ThrowNotRegularFile(path);
  // Only a hint: a file system that cannot use it reads the file just the same.
  (void)::posix_fadvise(pending.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return HashingFile(std::move(pending), cpath, Posix::FromStat(info));
}

HashingFile::HashingFile(Posix::UniqueFd fd, std::string path, FileAttributes attributes) noexcept
    : fd_(std::move(fd)), path_(std::move(path)), attributes_(attributes) {}

std::size_t HashingFile::Read(std::span<std::uint8_t> buffer) {
  ssize_t count = 0;
  do {
    count = ::read(fd_.Get(), buffer.data(), buffer.size());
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

std::uint32_t SourcePermissions(const FileAttributes& source, std::span<const std::uint8_t>) {
  return source.Mode & 07777;
}

CopiedContent CopyHashing(HashingFile& source, File& destination, const CancellationToken& token,
                          const CopyModeRule& rule) {
  CopiedContent copied;
  std::optional<std::uint32_t> mode;
  copied.Sha256 = source.HashToEnd(token, [&](std::span<const std::uint8_t> chunk) {
    // Chosen while the first piece is still in the read buffer; set once all is written.
    if (!mode) mode = rule(source.Attributes(), chunk);
    destination.WriteAll(chunk);
    copied.Size += static_cast<std::int64_t>(chunk.size());
  });
  destination.SetMode(mode ? *mode : rule(source.Attributes(), {}));
  return copied;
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
