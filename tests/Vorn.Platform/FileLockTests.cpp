/*
 * Checks exclusive file locks. A second acquire of a held lock throws FileLockedException whether
 * the holder is this process or another one. Release, moving the lock object and the end of the
 * holding process each change who holds it. The lock file is only ever opened as itself, never
 * through a symbolic link, and other failures are reported by their kind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Support/TempDirectory.h"
#include "Vorn.Platform/FileLock.h"
#include "Vorn.Platform/Process.h"

using namespace Vorn::Platform;
using namespace Vorn::Testing;

TEST(FileLock, ExcludesASecondHolderInTheSameProcessUntilReleased) {
  TempDirectory temp;
  const std::string path = temp / "file.lock";
  FileLock first = FileLock::AcquireExclusive(path);
  EXPECT_TRUE(first.IsHeld());
  // Acquiring creates the lock file, empty, when it does not exist yet.
  EXPECT_EQ(ReadFile(path), "");
  // A held lock makes the second attempt throw at once instead of waiting.
  EXPECT_THROW(FileLock::AcquireExclusive(path), FileLockedException);

  first.Release();
  EXPECT_FALSE(first.IsHeld());
  FileLock second = FileLock::AcquireExclusive(path);
  EXPECT_TRUE(second.IsHeld());
  // Moving keeps the one hold; the moved-from object releases nothing.
  FileLock moved = std::move(second);
  EXPECT_THROW(FileLock::AcquireExclusive(path), FileLockedException);
}

TEST(FileLock, ExcludesAnotherProcessUntilItEnds) {
  TempDirectory temp;
  const std::string path = temp / "file.lock";
  WriteFile(path, "kept content");
  ProcessStartInfo info;
  info.FileName = "/usr/bin/flock";
  // --close: only the flock process itself holds the lock, not the command it runs.
  info.Arguments = {"--nonblock",  "--close", path, "/bin/sh", "-c", "touch \"$0\"; exec sleep 60",
                    temp / "ready"};
  // The shell script's $0 is the argument after it, the ready marker. The marker is touched only
  // after flock holds the lock, so its presence means the lock is taken.
  Process holder = Process::Start(info);
  WaitForFile(temp / "ready");
  ASSERT_TRUE(PathExists(temp / "ready"));

  try {
    FileLock::AcquireExclusive(path);
    ADD_FAILURE() << "acquired a held lock";
  } catch (const FileLockedException& e) {
    EXPECT_EQ(e.Code(), "FileLockedException");
    // The locked failure is also an IOException, so code catching I/O failures in general catches
    // it too.
    EXPECT_NE(dynamic_cast<const IOException*>(&e), nullptr);
  }

  // Killed, not released: the kernel drops the lock with the process.
  holder.KillTree();
  // The wait is bounded at 20 seconds so that a holder that does not exit cannot hang the test.
  holder.WaitForExit(CancellationToken::None().WithTimeout(std::chrono::seconds(20)));
  FileLock lock = FileLock::AcquireExclusive(path);
  EXPECT_TRUE(lock.IsHeld());
  // Acquiring never truncates the file: the content written before the other process locked it
  // survives.
  EXPECT_EQ(ReadFile(path), "kept content");
}

TEST(FileLock, NeverOpensThroughALinkAndReportsOtherFailuresByKind) {
  TempDirectory temp;
  WriteFile(temp / "target", "");
  Vorn::Testing::MakeSymlink(temp / "target", temp / "linked.lock");
  Vorn::Testing::MakeSymlink(temp / "missing", temp / "dangling.lock");
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {
      {temp / "linked.lock", "IOException"},
      {temp / "dangling.lock", "IOException"},
      {temp / "no-dir/file.lock", "DirectoryNotFoundException"},
  };
  for (const auto& c : cases) {
    try {
      FileLock::AcquireExclusive(c.path);
      ADD_FAILURE() << c.path;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Code(), c.kind) << c.path << ": " << e.Message();
    }
  }
  // The refused open through the dangling link did not create the link's target.
  EXPECT_FALSE(PathExists(temp / "missing"));
}
