#pragma once

// The one way the system opens a file in order to read all of it for its digest:
// installed component files, staged and downloaded files, user-data files. Such files lie
// in trees that other programs can write to, so whatever is found at the path is treated
// as hostile until its descriptor says it is a regular file. A FIFO opened for reading
// would block until a writer appears (for ever, for a FIFO named like an installed file);
// a device could be endless. Both are refused before a byte is read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Clock.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Platform::FileSystem {

// Bulk reads go in pieces of this size: large enough that the digest, not the system
// calls, dominates; small enough to stay in the cache beside the digest state.
inline constexpr std::size_t HashingBufferSize = 131'072;

// What hashing a whole file found.
struct FileDigest {
  // The length fstat reported when the file was opened.
  std::int64_t Size = 0;
  Crypto::Sha256Digest Sha256{};
  // fstat's modification time of the open descriptor, truncated to whole 100 ns ticks.
  UtcTime LastWriteTimeUtc{};

  bool operator==(const FileDigest&) const = default;
};

// Receives each piece of the file right after it was hashed, straight from the read
// buffer, so that a caller that copies while it verifies reads every byte only once. The
// span is valid only during the call.
using HashedChunkSink = std::function<void(std::span<const std::uint8_t> chunk)>;

class HashingFile {
 public:
  // Opens with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and checks the descriptor with
  // fstat. O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a
  // writer; it changes nothing for the reads of a regular file. A link at the last
  // component fails the open; a directory, FIFO, socket or device is refused with an
  // IOException. Other failures come through ThrowSystemError. The kernel is told that
  // the file will be read sequentially (a refusal of that hint is ignored).
  static HashingFile Open(std::string_view path);

  const std::string& Path() const noexcept { return path_; }
  // fstat of the descriptor as it was when the file was opened.
  const FileAttributes& Attributes() const noexcept { return attributes_; }
  std::int64_t Size() const noexcept { return attributes_.Size; }
  UtcTime LastWriteTimeUtc() const noexcept { return attributes_.LastWriteTimeUtc; }

  // Reads up to buffer.size() bytes from the current position; 0 at the end.
  std::size_t Read(std::span<std::uint8_t> buffer);

  // Reads from the current position to the end of the file in HashingBufferSize pieces
  // and returns their SHA-256. The token is tested before every read. Each piece goes to
  // `sink`, when one is given, after it was hashed.
  Crypto::Sha256Digest HashToEnd(const CancellationToken& token, const HashedChunkSink& sink = {});

  // The descriptor, for other code of the platform layer and for tests.
  int NativeHandle() const noexcept { return fd_.Get(); }

 private:
  HashingFile(Posix::UniqueFd fd, std::string path, FileAttributes attributes) noexcept;

  Posix::UniqueFd fd_;
  std::string path_;
  FileAttributes attributes_;
};

// What a copy read, hashed and wrote.
struct CopiedContent {
  std::int64_t Size = 0;
  Crypto::Sha256Digest Sha256{};

  bool operator==(const CopiedContent&) const = default;
};

// The mode a copy ends with, from the source's attributes and the first piece of its
// content as read (a full read of up to HashingBufferSize bytes; empty for an empty file).
using CopyModeRule =
    std::function<std::uint32_t(const FileAttributes& source, std::span<const std::uint8_t> head)>;

// The rule unless a caller chooses the mode from the content: the source's permission
// bits, set-id and sticky bits included (its mode & 07777).
std::uint32_t SourcePermissions(const FileAttributes& source, std::span<const std::uint8_t> head);

// Copies the rest of `source` into `destination` with each piece hashed on its way (one
// read of every byte), then sets the destination's mode by `rule` with fchmod once the
// content is in place, so that the umask never decides it. Neither file is flushed or
// closed here; the token is tested before every read.
CopiedContent CopyHashing(HashingFile& source, File& destination,
                          const CancellationToken& token = {},
                          const CopyModeRule& rule = SourcePermissions);

// Opens `path` for hashing, hashes every byte and closes it: its size and modification
// time from the open descriptor, and its digest.
FileDigest HashFile(std::string_view path, const CancellationToken& token = {},
                    const HashedChunkSink& sink = {});

}  // namespace Vorn::Platform::FileSystem
