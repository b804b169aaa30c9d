/*
 * Checks the streaming file hasher: HashFile reads a path in pieces of at most HashingBufferSize
 * bytes, hands each piece to an optional callback, and returns the size, SHA-256 and last-write
 * time taken from the opened file. The tests cover sizes around the buffer edges, the truncation
 * of that time to whole ticks, the refusal of anything but a regular file without blocking or a
 * not-found report, and the two not-found kinds. They also cover close-on-exec, hashing from the
 * current position with HashingFile, and cancellation between pieces. Every case works inside its
 * own TempDirectory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "Support/TempDirectory.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Platform/Text.h"

using namespace Vorn::Platform;
using namespace Vorn::Platform::FileSystem;
using namespace Vorn::Testing;

namespace {

// Bytes that differ at every position, so that a lost or repeated piece changes the digest.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  // Each byte is the low eight bits of i*131 plus i/251; for i = 2 that is 262 & 0xff = 6.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return text;
}

// Hashes the whole string in one call, giving the reference the streamed digest must match.
Crypto::Sha256Digest DigestOf(const std::string& text) {
  return Crypto::Sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void SetModificationTime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value, and AT_SYMLINK_NOFOLLOW would change a link itself rather than its target. A failing
  // ASSERT here returns only from this helper, so the calling test goes on.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(HashingFile, HashesEveryByteAcrossBufferBoundaries) {
  struct Case {
    std::size_t size;
  };
  // Sizes at zero, one short of, exactly at and one past the buffer size, and one that leaves 17
  // bytes past three whole buffers, so pieces end both on and off a boundary.
  const Case cases[] = {{0},
                        {1},
                        {HashingBufferSize - 1},
                        {HashingBufferSize},
                        {HashingBufferSize + 1},
                        {3 * HashingBufferSize + 17}};
  TempDirectory temp;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const std::string content = Pattern(c.size);
    const std::string path = temp / ("f" + std::to_string(c.size));
    WriteFile(path, content);

    // seen rebuilds the file from the callback's pieces, showing that each byte is handed over
    // once and in order; largestChunk checks that no piece exceeds the buffer.
    std::string seen;
    std::size_t largestChunk = 0;
    // The empty braces pass a default-constructed cancellation token.
    const FileDigest digest = HashFile(path, {}, [&](std::span<const std::uint8_t> chunk) {
      seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      largestChunk = std::max(largestChunk, chunk.size());
    });

    EXPECT_EQ(digest.Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(digest.Sha256, DigestOf(content));
    EXPECT_EQ(seen, content);
    EXPECT_LE(largestChunk, HashingBufferSize);
  }
}

TEST(HashingFile, EmptyFileHasTheDigestOfNoBytes) {
  TempDirectory temp;
  WriteFile(temp / "empty", "");
  // Compared as lowercase hex text, so the byte order of the digest is checked along with its
  // value.
  EXPECT_EQ(Text::ToHexLower(HashFile(temp / "empty").Sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashingFile, ModificationTimeIsTruncatedToWholeTicks) {
  struct Case {
    long nanoseconds;
    std::int64_t ticks;  // within the second
  };
  // 123456789 ns would round to 1234568 ticks; truncation keeps 1234567.
  const Case cases[] = {
      {0, 0}, {99, 0}, {100, 1}, {123'456'789, 1'234'567}, {999'999'999, 9'999'999}};
  TempDirectory temp;
  const std::string path = temp / "f";
  WriteFile(path, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE("nanoseconds " + std::to_string(c.nanoseconds));
    // One file is reused and only its time changes per case. The cases show that a tick is 100 ns
    // and that the remainder is dropped: 99 ns gives 0 ticks, 100 ns gives 1, and 999,999,999 ns
    // gives 9,999,999.
    SetModificationTime(path, 1'700'000'000, c.nanoseconds);
    const FileDigest digest = HashFile(path);
    const auto expected = UtcTime(std::chrono::seconds(1'700'000'000)) + Ticks(c.ticks);
    EXPECT_EQ(digest.LastWriteTimeUtc, expected);
    // The digest's time must also equal what GetAttributes reports, so both apply the same
    // truncation.
    EXPECT_EQ(digest.LastWriteTimeUtc, GetAttributes(path).LastWriteTimeUtc);
  }
}

TEST(HashingFile, RefusesEverythingThatIsNotARegularFile) {
  TempDirectory temp;
  WriteFile(temp / "target", "content");
  MakeSymlink(temp / "target", temp / "link");
  MakeDirectories(temp / "directory");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

  const std::string socketPath = temp / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, which memcpy copies with size() + 1;
  // bind then creates the socket file at that path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"symbolic link to a file", temp / "link"}, {"directory", temp / "directory"},
      {"FIFO without a writer", temp / "fifo"},   {"socket", socketPath},
      {"character device", "/dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blocking open of the FIFO would never return; run it aside so that such a fault
    // fails the test instead of hanging it, then release the open with a writer.
    auto attempt = std::async(std::launch::async, [&] { (void)HashFile(c.path); });
    if (attempt.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      // A non-blocking write-only open of a FIFO succeeds only while a reader has it open, as a
      // stuck open for reading does; the writer completes that open so wait() can return.
      const int writer = ::open((temp / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // The task captures c by reference and must finish before the loop moves on; the writer is
      // closed only if its open succeeded.
      attempt.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the open blocked";
      continue;
    }
    // get() rethrows what HashFile threw. A missing-file report is caught first so that it counts
    // as a failure, while any other IOException passes.
    try {
      attempt.get();
      ADD_FAILURE() << "accepted";
    } catch (const FileNotFoundException&) {
      ADD_FAILURE() << "reported as missing";
    } catch (const IOException&) {
    }
  }
  ::close(listener);
}

TEST(HashingFile, MissingFileIsFileNotFound) {
  TempDirectory temp;
  // A missing last component and a missing parent directory are told apart by exception type.
  EXPECT_THROW((void)HashFile(temp / "absent"), FileNotFoundException);
  EXPECT_THROW((void)HashFile(temp / "no-dir/absent"), DirectoryNotFoundException);
}

TEST(HashingFile, DescriptorIsCloseOnExecAndKeepsItsOpeningAttributes) {
  TempDirectory temp;
  WriteFile(temp / "f", "12345");
  const HashingFile file = HashingFile::Open(temp / "f");
  // FD_CLOEXEC keeps the descriptor from passing into programs started with exec.
  EXPECT_NE(::fcntl(file.NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(file.Size(), 5);
  EXPECT_TRUE(file.Attributes().IsRegularFile());
  // The inode kept from the open equals the one the path has now, so the attributes describe the
  // file that was opened.
  EXPECT_EQ(file.Attributes().Inode, GetAttributes(temp / "f").Inode);
}

TEST(HashingFile, HashToEndStartsAtTheCurrentPosition) {
  TempDirectory temp;
  WriteFile(temp / "f", "headtail");
  HashingFile file = HashingFile::Open(temp / "f");
  std::uint8_t head[4];
  // Reading four bytes moves the position past "head", and HashToEnd hashes only from there.
  ASSERT_EQ(file.Read(head), 4u);
  EXPECT_EQ(file.HashToEnd({}), DigestOf("tail"));
}

TEST(HashingFile, CancelledTokenStopsTheHash) {
  TempDirectory temp;
  WriteFile(temp / "f", Pattern(4 * HashingBufferSize));
  CancellationSource source;
  int chunks = 0;
  EXPECT_THROW((void)HashFile(temp / "f", source.Token(),
                              [&](std::span<const std::uint8_t>) {
                                if (++chunks == 2) source.Cancel();
                              }),
               OperationCanceledException);
  // Cancelling inside the second callback and seeing exactly two calls shows that the token is
  // checked before the next piece is handed over. The cancellation surfaces as
  // OperationCanceledException.
  EXPECT_EQ(chunks, 2);
}
