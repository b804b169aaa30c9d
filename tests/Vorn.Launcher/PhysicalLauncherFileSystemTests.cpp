/*
 * Exercises PhysicalLauncherFileSystem on real files in a temporary directory: which paths
 * FileExists accepts, atomic writes and their cleanup on failure, copying and moving over symbolic
 * links, copy errors, and creating directories and deleting files. IsLink uses lstat, so a link is
 * judged itself rather than by what it points to.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "Support/Bytes.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;

namespace {

// False both for a missing path and for anything that is not a symbolic link.
bool IsLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// Only a regular file counts: "dir/../file" resolves to it, a link to that same file does not
// count, a path through a file fails, and an empty path or one with an embedded NUL gives false
// rather than an exception.
TEST(PhysicalLauncherFileSystem, FileExistsOnlyForARegularFile) {
  TempDirectory temp;
  WriteFile(temp / "file", "x");
  MakeDirectories(temp / "dir");
  MakeSymlink(temp / "file", temp / "link");
  PhysicalLauncherFileSystem fileSystem;
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {temp / "file", true},
      {temp / "dir/../file", true},
      {temp / "dir", false},
      {temp / "link", false},
      {temp / "missing", false},
      {temp / "file/below", false},
      {"", false},
      {std::string("bad\0path", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileSystem.FileExists(c.path), c.exists) << c.path;
}

// The second write into the same new directory replaces the first, and the directory listing
// proves no temporary file stays beside the target.
TEST(PhysicalLauncherFileSystem, WritesAtomicallyIntoAMissingDirectoryLeavingNoTemporaryFile) {
  TempDirectory temp;
  PhysicalLauncherFileSystem fileSystem;
  const std::string target = temp / "new/dir/state.json";
  fileSystem.WriteAllBytesAtomic(target, Bytes("first"));
  fileSystem.WriteAllBytesAtomic(target, Bytes("second"));
  EXPECT_EQ(ReadFile(target), "second");
  EXPECT_EQ(Names(temp / "new/dir"), std::vector<std::string>{"state.json"});
  EXPECT_EQ(fileSystem.ReadAllBytes(target), Bytes("second"));
}

TEST(PhysicalLauncherFileSystem, AFailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDirectory temp;
  PhysicalLauncherFileSystem fileSystem;
  // A directory in the target's place makes the final rename fail.
  MakeDirectories(temp / "docs/state.json/inside");
  // The rename onto a non-empty directory fails with IOException, which must leave that directory
  // and its contents as they were.
  EXPECT_THROW(fileSystem.WriteAllBytesAtomic(temp / "docs/state.json", Bytes("new")),
               Vorn::Platform::IOException);
  // Only the original entry remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(Names(temp / "docs"), std::vector<std::string>{"state.json"});
  EXPECT_EQ(Names(temp / "docs/state.json"), std::vector<std::string>{"inside"});

  // "/" has no file name to write, so it is refused as invalid data; any other exception type
  // escapes and fails the test.
  try {
    fileSystem.WriteAllBytesAtomic("/", Bytes("x"));
    ADD_FAILURE() << "wrote the root";
  } catch (const Vorn::Platform::InvalidDataException& e) {
    EXPECT_EQ(e.Message(), "The atomic file path is invalid.");
  }
}

TEST(PhysicalLauncherFileSystem, CopyAndMoveReplaceALinkAtTheDestinationInsteadOfFollowingIt) {
  TempDirectory temp;
  PhysicalLauncherFileSystem fileSystem;
  WriteFile(temp / "protected", "must stay");
  WriteFile(temp / "source", "payload");
  ::chmod((temp / "source").c_str(), 0755);
  // Both destinations are links to the protected file, so writing through them would overwrite it.
  MakeSymlink(temp / "protected", temp / "copy-target");
  MakeSymlink(temp / "protected", temp / "move-target");

  fileSystem.CopyFile(temp / "source", temp / "copy-target");
  EXPECT_FALSE(IsLink(temp / "copy-target"));
  EXPECT_EQ(ReadFile(temp / "copy-target"), "payload");
  struct stat info {};
  ASSERT_EQ(::stat((temp / "copy-target").c_str(), &info), 0);
  // The copy keeps the source's 0755 permission bits.
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // an executable stays executable

  fileSystem.MoveFile(temp / "source", temp / "move-target");
  EXPECT_FALSE(IsLink(temp / "move-target"));
  EXPECT_EQ(ReadFile(temp / "move-target"), "payload");
  // A move leaves no source behind.
  EXPECT_FALSE(PathExists(temp / "source"));

  // The protected target is unchanged, and the listing shows no temporary file and no leftover
  // source.
  EXPECT_EQ(ReadFile(temp / "protected"), "must stay");
  EXPECT_EQ(Names(temp.Path()),
            (std::vector<std::string>{"copy-target", "move-target", "protected"}));
}

// A copy overwrites an existing destination and keeps the source. A missing destination directory
// and a missing source each throw their own exception type, and neither failure changes the
// destination or leaves extra files.
TEST(PhysicalLauncherFileSystem, CopyReplacesAnExistingFileButNeedsTheDestinationDirectory) {
  TempDirectory temp;
  PhysicalLauncherFileSystem fileSystem;
  WriteFile(temp / "source", "new");
  WriteFile(temp / "destination", "old content");
  fileSystem.CopyFile(temp / "source", temp / "destination");
  EXPECT_EQ(ReadFile(temp / "destination"), "new");
  EXPECT_EQ(ReadFile(temp / "source"), "new");

  EXPECT_THROW(fileSystem.CopyFile(temp / "source", temp / "missing/destination"),
               Vorn::Platform::DirectoryNotFoundException);
  EXPECT_THROW(fileSystem.CopyFile(temp / "missing-source", temp / "destination"),
               Vorn::Platform::FileNotFoundException);
  EXPECT_EQ(ReadFile(temp / "destination"), "new");
  EXPECT_EQ(Names(temp.Path()), (std::vector<std::string>{"destination", "source"}));
}

TEST(PhysicalLauncherFileSystem, CreatesDirectoriesAndDeletesOnlyFilesThatExist) {
  TempDirectory temp;
  PhysicalLauncherFileSystem fileSystem;
  fileSystem.CreateDirectory(temp / "a/b/c");
  // A second CreateDirectory on an existing tree must not throw, and the first creates every
  // missing parent.
  fileSystem.CreateDirectory(temp / "a/b/c");
  EXPECT_TRUE(PathExists(temp / "a/b/c"));

  EXPECT_NO_THROW(fileSystem.DeleteFile(temp / "a/missing"));
  EXPECT_NO_THROW(fileSystem.DeleteFile(temp / "no/such/dir/file"));
  WriteFile(temp / "a/file", "x");
  fileSystem.DeleteFile(temp / "a/file");
  EXPECT_FALSE(PathExists(temp / "a/file"));
  // Given a directory, DeleteFile neither throws nor removes it.
  fileSystem.DeleteFile(temp / "a/b");
  EXPECT_TRUE(PathExists(temp / "a/b/c"));
}
