/*
 * Tests that the install update lease is exclusive, both between processes and within one process.
 * A kill of the holder, Dispose or dropping the last owner each release it. The tests also check
 * that a missing install root and lock file are created, and that an existing lock file keeps its
 * content and inode. Symbolic links at the root, the update directory or the lock file are refused
 * before anything is created through them. Cross-process cases start the VORN_LEASE_HOLDER helper,
 * which takes the lease through the same code and writes its outcome to a ready file that the test
 * waits on before it acts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Support/TempDirectory.h"
#include "Vorn.Launcher/InstallUpdateLease.h"
#include "Vorn.Launcher/SystemProcessRunner.h"
#include "Vorn.Launcher/UpdateAlreadyRunningException.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Platform::CancellationToken;
using namespace Vorn::Testing;

namespace {

// The exact message of UpdateAlreadyRunningException; the helper also writes it, after the
// exception code, when it is refused.
constexpr const char* kHeldMessage =
    "Another Vorn update is already running for this installation.";
constexpr const char* kReparseMessage = "The update lock path cannot be a reparse point.";

// Bounds every wait on the helper process at twenty seconds.
CancellationToken Generous() {
  return CancellationToken::None().WithTimeout(std::chrono::seconds(20));
}

// The lease holder: another process taking the lease through the same code.
std::unique_ptr<ILauncherProcess> StartHolder(const std::string& installRoot,
                                              const std::string& readyFile) {
  // The helper gets the install root and the ready file path; it reports "held" or its failure
  // through that file, so callers must wait for the file before they assume the lease is taken.
  SystemProcessRunner runner;
  return runner.Start(ProcessLaunch{VORN_LEASE_HOLDER, {installRoot, readyFile}, {}});
}

// lstat gives the inode of a link itself, not of its target; a failed call is recorded as a
// non-fatal expectation and the zeroed inode is returned.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

}  // namespace

// The test waits for "held\n" so that the Acquire below surely runs while the helper holds the
// lease. The inode is kept to show that the lock file is reused after the kill, not recreated.
TEST(InstallUpdateLease, ASecondProcessIsRefusedUntilTheHolderIsKilled) {
  TempDirectory temp;
  const std::string root = temp / "install";
  auto holder = StartHolder(root, temp / "ready");
  ASSERT_EQ(WaitForFile(temp / "ready"), "held\n");
  const ino_t lockFile = InodeOf(root + "/update/update.lock");

  try {
    InstallUpdateLease::Acquire(root);
    FAIL() << "the lease was taken twice";
  } catch (const UpdateAlreadyRunningException& e) {
    EXPECT_EQ(e.Message(), kHeldMessage);
    EXPECT_EQ(e.Code(), "UpdateAlreadyRunningException");
    // The refusal is also an IOException, its code is its type name, and it wraps the underlying
    // IOException as its inner exception.
    EXPECT_NE(dynamic_cast<const Vorn::Platform::IOException*>(&e), nullptr);
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), Vorn::Platform::IOException);
  }

  // The kill alone must free the lease; HasExited is asserted first so that the next Acquire runs
  // only once the holder is gone.
  holder->TerminateAsync(Generous());
  ASSERT_TRUE(holder->HasExited());
  const auto lease = InstallUpdateLease::Acquire(root);
  EXPECT_TRUE(lease->IsHeld());
  // The old lock file is still there and is simply taken over.
  EXPECT_EQ(InodeOf(root + "/update/update.lock"), lockFile);
}

// The reverse case: the helper fails to acquire and writes the exception code and message as one
// line to the ready file before it exits.
TEST(InstallUpdateLease, AnotherProcessIsRefusedWhileWeHoldIt) {
  TempDirectory temp;
  const std::string root = temp / "install";
  const auto lease = InstallUpdateLease::Acquire(root);
  auto holder = StartHolder(root, temp / "ready");
  holder->WaitForExitAsync(Generous());
  EXPECT_EQ(WaitForFile(temp / "ready"),
            std::string("UpdateAlreadyRunningException: ") + kHeldMessage + "\n");
}

// A second Acquire from the same process is refused as well; after Dispose, IsHeld turns false and
// the lease can be taken again.
TEST(InstallUpdateLease, IsExclusiveWithinOneProcessUntilDisposed) {
  TempDirectory temp;
  const std::string root = temp / "install";
  auto first = InstallUpdateLease::Acquire(root);
  EXPECT_THROW(InstallUpdateLease::Acquire(root), UpdateAlreadyRunningException);
  first->Dispose();
  EXPECT_FALSE(first->IsHeld());
  auto second = InstallUpdateLease::Acquire(root);
  // Letting go of the last owner releases it as well.
  second.reset();
  // The returned lease is discarded at once, so this checks only that nothing still held it.
  EXPECT_NO_THROW(InstallUpdateLease::Acquire(root));
}

// Missing parent directories are created and a trailing slash on the root is accepted; the new
// lock file is empty, and a later Acquire does not truncate existing content.
TEST(InstallUpdateLease, CreatesAMissingInstallRootAndKeepsAnExistingLockFile) {
  TempDirectory temp;
  const std::string root = temp / "missing/install";
  { const auto lease = InstallUpdateLease::Acquire(root + "/"); }
  EXPECT_EQ(ReadFile(root + "/update/update.lock"), "");

  WriteFile(root + "/update/update.lock", "left by someone");
  { const auto lease = InstallUpdateLease::Acquire(root); }
  EXPECT_EQ(ReadFile(root + "/update/update.lock"), "left by someone");
}

// Each case puts a link at one level of the path. Acquire must throw the reparse message, and the
// path it would have created through the link must still be absent.
TEST(InstallUpdateLease, RefusesALinkAtTheRootTheUpdateDirectoryOrTheLockFile) {
  struct Case {
    std::string name;
    void (*prepare)(const TempDirectory& temp);
    // What acquiring through the link would have created.
    std::string mustNotExist;
  } cases[] = {
      {"linked install root",
       [](const TempDirectory& temp) {
         MakeDirectories(temp / "elsewhere");
         MakeSymlink(temp / "elsewhere", temp / "install");
       },
       "elsewhere/update"},
      {"linked update directory",
       [](const TempDirectory& temp) {
         MakeDirectories(temp / "install");
         MakeDirectories(temp / "elsewhere");
         MakeSymlink(temp / "elsewhere", temp / "install/update");
       },
       "elsewhere/update.lock"},
      {"linked lock file",
       [](const TempDirectory& temp) {
         MakeDirectories(temp / "install/update");
         MakeDirectories(temp / "elsewhere");
         WriteFile(temp / "elsewhere/update.lock", "");
         MakeSymlink(temp / "elsewhere/update.lock", temp / "install/update/update.lock");
       },
       "elsewhere/unused"},
      {"dangling lock link",
       [](const TempDirectory& temp) {
         MakeDirectories(temp / "install/update");
         MakeDirectories(temp / "elsewhere");
         // The link's target does not exist, so opening the lock file through it would create
         // elsewhere/update.lock.
         MakeSymlink(temp / "elsewhere/update.lock", temp / "install/update/update.lock");
       },
       "elsewhere/update.lock"},
  };
  for (const auto& c : cases) {
    // A fresh temporary directory per case keeps the links of one case from affecting the next.
    TempDirectory temp;
    c.prepare(temp);
    try {
      InstallUpdateLease::Acquire(temp / "install");
      ADD_FAILURE() << c.name << ": acquired";
    } catch (const Vorn::Platform::InvalidDataException& e) {
      EXPECT_EQ(e.Message(), kReparseMessage) << c.name;
    }
    EXPECT_FALSE(PathExists(temp / c.mustNotExist)) << c.name;
  }
}

TEST(InstallUpdateLease, NeedsAnInstallRoot) {
  // Empty and whitespace-only roots are all rejected with the same ArgumentException message,
  // which names the parameter.
  for (const char* root : {"", "   ", "\t\n"}) {
    try {
      InstallUpdateLease::Acquire(root);
      ADD_FAILURE() << "'" << root << "' accepted";
    } catch (const Vorn::Platform::ArgumentException& e) {
      EXPECT_EQ(e.Message(), "The install root is required. (Parameter 'installRoot')");
    }
  }
}

// Only the last path component is checked: link/dir passes though it goes through a link, while
// link and link/ both name the link itself and throw. A missing path throws FileNotFoundException
// instead of passing.
TEST(InstallUpdateLease, RejectReparsePointTestsOnlyTheNamedEntry) {
  TempDirectory temp;
  MakeDirectories(temp / "real/dir");
  MakeSymlink(temp / "real", temp / "link");
  EXPECT_NO_THROW(InstallUpdateLease::RejectReparsePoint(temp / "link/dir"));
  EXPECT_NO_THROW(InstallUpdateLease::RejectReparsePoint(temp / "real"));
  EXPECT_THROW(InstallUpdateLease::RejectReparsePoint(temp / "link"),
               Vorn::Platform::InvalidDataException);
  EXPECT_THROW(InstallUpdateLease::RejectReparsePoint(temp / "link/"),
               Vorn::Platform::InvalidDataException);
  EXPECT_THROW(InstallUpdateLease::RejectReparsePoint(temp / "missing"),
               Vorn::Platform::FileNotFoundException);
}
