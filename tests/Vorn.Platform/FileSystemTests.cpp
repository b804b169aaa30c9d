/*
 * Exercises the POSIX file-system layer: lexical path handling, link-resolving paths for
 * comparison, attribute queries that report links as they are, and directory listing. It also
 * covers exclusive, read and append opens, renames, directory moves, creation and deletion, and
 * atomic writes through a synced temporary file. Most cases build links, FIFOs or closed
 * directories inside a TempDirectory. They then check both the exception kind and that nothing
 * outside the intended target changed. MutationRecorder supplies the list of mutating calls, with
 * their paths, made while it is alive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Support/FileSystemObservers.h"
#include "Support/TempDirectory.h"
#include "Support/Unprivileged.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"

using namespace Vorn::Platform;
using namespace Vorn::Platform::FileSystem;
using namespace Vorn::Testing;

namespace {

// Returns the working directory. Throws when getcwd fails, including when the path does not fit in
// 4096 bytes.
std::string WorkingDirectory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) throw std::runtime_error("getcwd");
  return buffer;
}

}  // namespace

TEST(FileSystem, GetFullPathCollapsesLexically) {
  const std::string cwd = WorkingDirectory();
  // ".." from the working directory is its lexical parent, except at the root, which is its own
  // parent.
  const std::string parent = cwd == "/" ? "/" : GetDirectoryName(cwd);
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/../", "/"},
      {"/../../a", "/a"},
      {"/a/...", "/a/..."},
      {"/a/.b/", "/a/.b/"},
      {"/a\\b/c", "/a\\b/c"},  // '\' is an ordinary character
      {"a/b", cwd == "/" ? "/a/b" : cwd + "/a/b"},
      {".", cwd},
      {"./", cwd == "/" ? "/" : cwd + "/"},
      {"..", parent},
      {" ", cwd == "/" ? "/ " : cwd + "/ "},
  };
  // A trailing slash survives ("/a//b//" gives "/a/b/"), while a trailing "." is dropped without a
  // slash. ".." above the root stays at the root. "...", ".b" and even a single space are ordinary
  // names, and relative input is joined to the working directory.
  for (const auto& c : cases) EXPECT_EQ(GetFullPath(c.input), c.expected) << "'" << c.input << "'";
}

TEST(FileSystem, GetFullPathNeverFollowsLinks) {
  TempDirectory temp;
  MakeDirectories(temp / "real/inner");
  MakeSymlink(temp / "real/inner", temp / "link");
  // A kernel walk would land in "real"; the lexical one stays beside the link.
  EXPECT_EQ(GetFullPath(temp / "link/.."), temp.Path());
  // A name below the link is kept as written; nothing checks that it exists.
  EXPECT_EQ(GetFullPath(temp / "link/x"), temp / "link/x");
}

TEST(FileSystem, ResolveForComparisonResolvesEveryLinkAndIsAbsentWhenItCannot) {
  TempDirectory temp;
  MakeDirectories(temp / "real/inner");
  WriteFile(temp / "real/inner/file", "x");
  MakeSymlink(temp / "real/inner", temp / "link");
  MakeSymlink(temp / "missing", temp / "dangling");
  MakeSymlink(temp / "loop-b", temp / "loop-a");
  MakeSymlink(temp / "loop-a", temp / "loop-b");
  // The temporary directory may itself lie below a link.
  const auto base = ResolveForComparison(temp.Path());
  ASSERT_TRUE(base.has_value());
  // The resolved base must be absolute, since every expected value below is built on it.
  ASSERT_EQ(base->front(), '/');

  struct Case {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {temp / "real/inner", *base + "/real/inner"},
      {temp / "link", *base + "/real/inner"},
      {temp / "link/file", *base + "/real/inner/file"},
      {temp / "link/..", *base + "/real"},  // the kernel's walk, unlike GetFullPath
      {temp / "real/./inner/", *base + "/real/inner"},
      {temp / "dangling", std::nullopt},
      {temp / "loop-a", std::nullopt},
      {temp / "missing/file", std::nullopt},
      {temp / "real/inner/file/below", std::nullopt},
      {"", std::nullopt},
      {temp.Path() + std::string("\0", 1), std::nullopt},
  };
  // Failures to resolve come back as nullopt, not as exceptions: a dangling link, a link loop, a
  // missing part, a name below a regular file, an empty path, or an embedded NUL.
  for (const auto& c : cases) EXPECT_EQ(ResolveForComparison(c.path), c.expected) << c.path;
}

TEST(FileSystem, GetFullPathRefusesEmptyAndNulWithTheParameterName) {
  for (const std::string& input : {std::string(), std::string("a\0b", 3)}) {
    try {
      GetFullPath(input);
      ADD_FAILURE() << "accepted a path of " << input.size() << " bytes";
    } catch (const ArgumentException& e) {
      // Both the empty path and one with a NUL byte name the parameter, and the message ends with
      // the parameter in the form "(Parameter 'path')".
      EXPECT_EQ(e.ParamName(), "path");
      EXPECT_NE(e.Message().find("(Parameter 'path')"), std::string::npos) << e.Message();
    }
  }
}

TEST(FileSystem, SplitsAndJoinsPathsLexically) {
  struct Case {
    std::string path, directory, file;
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"},
      {"/", "", ""},       {"/a/b/", "/a/b", ""},
      {"a/b", "a", "b"},   {"b", "", "b"},
      {"", "", ""},        {"/a//b", "/a", "b"},
      {"//a", "/", "a"},   {"/a/.x.tmp", "/a", ".x.tmp"},
  };
  // A trailing slash yields an empty file name and a directory without that slash. The root's
  // directory name is empty, and doubled slashes never reach the directory part.
  for (const auto& c : cases) {
    EXPECT_EQ(GetDirectoryName(c.path), c.directory) << "'" << c.path << "'";
    EXPECT_EQ(GetFileName(c.path), c.file) << "'" << c.path << "'";
  }
  struct Join {
    std::string first, second, expected;
  } joins[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/", "b", "/b"},      {"/a", "/b", "/b"},
      {"", "b", "b"},      {"/a", "", "/a"},     {"a", "b/c", "a/b/c"},
  };
  // An absolute second part replaces the first, an empty side yields the other side, and exactly
  // one separator joins the two.
  for (const auto& j : joins) {
    EXPECT_EQ(CombinePath(j.first, j.second), j.expected) << j.first << " + " << j.second;
  }
  EXPECT_TRUE(IsPathFullyQualified("/x"));
  // Only a leading slash makes a path fully qualified; an empty path is not.
  EXPECT_FALSE(IsPathFullyQualified("x/"));
  EXPECT_FALSE(IsPathFullyQualified(""));
}

TEST(FileSystem, QueryAttributesTellsKindsAndMissingPartsApart) {
  TempDirectory temp;
  WriteFile(temp / "file", "12345");
  MakeDirectories(temp / "dir");
  MakeSymlink(temp / "file", temp / "link");
  MakeSymlink(temp / "nowhere", temp / "dangling");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    AttributeStatus status;
    FileKind kind;
  } cases[] = {
      {temp / "file", AttributeStatus::Found, FileKind::File},
      {temp / "dir", AttributeStatus::Found, FileKind::Directory},
      {temp / "link", AttributeStatus::Found, FileKind::SymbolicLink},
      {temp / "dangling", AttributeStatus::Found, FileKind::SymbolicLink},
      {temp / "fifo", AttributeStatus::Found, FileKind::Other},
      {temp / "missing", AttributeStatus::FileMissing, FileKind::File},
      {temp / "missing/x", AttributeStatus::DirectoryMissing, FileKind::File},
      {temp / "file/x", AttributeStatus::DirectoryMissing, FileKind::File},  // ENOTDIR
      {temp / "dangling/x", AttributeStatus::DirectoryMissing, FileKind::File},
  };
  // The kind is checked only for Found. Both a name below a regular file (ENOTDIR) and one below a
  // dangling link count as DirectoryMissing, the same as a missing parent.
  for (const auto& c : cases) {
    const AttributeQuery query = QueryAttributes(c.path);
    EXPECT_EQ(query.Status, c.status) << c.path;
    if (c.status == AttributeStatus::Found) {
      EXPECT_EQ(query.Attributes.Kind, c.kind) << c.path;
    }
  }
  EXPECT_TRUE(GetAttributes(temp / "link").IsReparsePoint());
  MakeSymlink(temp / "dir", temp / "dirlink");
  EXPECT_TRUE(GetAttributes(temp / "dirlink/").IsReparsePoint());  // lstat would follow it
  // Listing through the link with a trailing slash is refused too.
  EXPECT_THROW(ListDirectory(temp / "dirlink/"), IOException);
  EXPECT_EQ(GetAttributes(temp / "file").Size, 5);
  // GetAttributes turns each status other than Found into its own exception type.
  EXPECT_THROW(GetAttributes(temp / "missing"), FileNotFoundException);
  EXPECT_THROW(GetAttributes(temp / "missing/x"), DirectoryNotFoundException);
  EXPECT_THROW(GetAttributes(temp / "file/x"), DirectoryNotFoundException);
}

TEST(FileSystem, AttributesCarryIdentityAndTruncatedWriteTime) {
  TempDirectory temp;
  const std::string path = temp / "file";
  WriteFile(path, "x");
  // UTIME_OMIT leaves the access time alone. The write time is set to 1'700'000'000 s plus
  // 123'456'789 ns.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);

  const FileAttributes attributes = GetAttributes(path);
  // 123'456'789 ns is 1'234'567.89 ticks, kept as 1'234'567.
  EXPECT_EQ(attributes.LastWriteTimeUtc.time_since_epoch().count(),
            1'700'000'000LL * 10'000'000 + 1'234'567);  // truncated, not rounded
  // Device, inode and mode must match lstat exactly, so callers can compare file identity.
  EXPECT_EQ(attributes.Device, info.st_dev);
  EXPECT_EQ(attributes.Inode, info.st_ino);
  EXPECT_EQ(attributes.Mode, info.st_mode);

  const File file = File::OpenForRead(path);
  // The open file reports the same write time as the path query.
  EXPECT_EQ(file.LastWriteTimeUtc(), attributes.LastWriteTimeUtc);
  EXPECT_EQ(file.Size(), 1);
}

TEST(FileSystem, QueryAttributesReportsDeniedAccess) {
  TempDirectory temp;
  MakeDirectories(temp / "closed");
  WriteFile(temp / "closed/file", "x");
  ASSERT_EQ(::chmod((temp / "closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);  // mkdtemp made it 0700
  if (::geteuid() != 0) {
    // Mode 0 is set only for a non-root user; under root the directory stays 0700, closed to any
    // other user.
    ASSERT_EQ(::chmod((temp / "closed").c_str(), 0), 0);
  }

  const std::string path = temp / "closed/file";
  // The return code says which check failed: 1 if QueryAttributes gave another status, 2 if
  // GetAttributes did not throw UnauthorizedAccessException, 0 if both saw the denial.
  const int code = RunUnprivileged([&] {
    if (QueryAttributes(path).Status != AttributeStatus::AccessDenied) return 1;
    try {
      GetAttributes(path);
    } catch (const UnauthorizedAccessException&) {
      return 0;
    } catch (...) {
    }
    return 2;
  });
  ::chmod((temp / "closed").c_str(), 0700);
  // The mode was restored before this check, so a failed expectation still leaves a tree that can
  // be removed.
  EXPECT_EQ(code, 0);
}

TEST(FileSystem, FindAttributesTellsAbsenceFromDeniedAccess) {
  TempDirectory temp;
  MakeDirectories(temp / "closed");
  WriteFile(temp / "closed/file", "x");
  WriteFile(temp / "file", "x");
  // Absence in every form gives nullopt without throwing: a missing name, a missing parent, or a
  // regular file used as a directory.
  EXPECT_EQ(FindAttributes(temp / "missing"), std::nullopt);
  EXPECT_EQ(FindAttributes(temp / "missing/below"), std::nullopt);
  EXPECT_EQ(FindAttributes(temp / "file/below"), std::nullopt);
  ASSERT_TRUE(FindAttributes(temp / "file").has_value());
  EXPECT_EQ(FindAttributes(temp / "file")->Size, 1);

  ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);  // mkdtemp made it 0700
  // Same setup as above: the parent opened to 0755, and "closed" set to 0 for a non-root user, or
  // 0700 under root.
  ASSERT_EQ(::chmod((temp / "closed").c_str(), ::geteuid() == 0 ? 0700 : 0), 0);
  const std::string path = temp / "closed/file";
  const int code = RunUnprivileged([&] {
    try {
      FindAttributes(path);
    } catch (const UnauthorizedAccessException& e) {
      // Denied access is not absence. FindAttributes throws, and the message quotes the full path
      // in a fixed form.
      return e.Message() == "Permission denied: '" + path + "'." ? 0 : 1;
    } catch (...) {
    }
    return 2;
  });
  ::chmod((temp / "closed").c_str(), 0700);
  EXPECT_EQ(code, 0);
}

TEST(FileSystem, TemporaryFileStemReadsBackWhatTemporaryFileNameMade) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // The stem read back is the rule's own stem when it has one (as with "id"), otherwise the
  // target's file name.
  EXPECT_EQ(TemporaryFileStem(TemporaryFileName({}, "current.json", hex), ".tmp"), "current.json");
  EXPECT_EQ(TemporaryFileStem(TemporaryFileName({"id", ".restore.tmp"}, "x", hex), ".restore.tmp"),
            "id");
  struct Case {
    std::string name;
    std::string suffix;
  };
  // Each name must be rejected: a suffix other than the one asked for, no leading dot, an empty
  // stem, no dot before the hex, 31 or 33 digits, uppercase hex, or text after the suffix.
  const Case others[] = {
      {".a." + hex + ".tmp", ".restore.tmp"},
      {"a." + hex + ".tmp", ".tmp"},
      {".." + hex + ".tmp", ".tmp"},
      {".a" + hex + ".tmp", ".tmp"},
      {".a." + hex.substr(1) + ".tmp", ".tmp"},
      {".a." + hex + "0.tmp", ".tmp"},
      {".a.0123456789ABCDEF0123456789abcdef.tmp", ".tmp"},
      {".a." + hex + ".tmp.x", ".tmp"},
  };
  for (const Case& c : others) {
    EXPECT_EQ(TemporaryFileStem(c.name, c.suffix), std::nullopt) << c.name << " " << c.suffix;
  }
}

TEST(FileSystem, ListingReportsEntriesAsTheyAreAndNeverFollowsALink) {
  TempDirectory temp;
  MakeDirectories(temp / "top/sub");
  MakeDirectories(temp / "elsewhere");
  WriteFile(temp / "elsewhere/secret", "x");
  WriteFile(temp / "top/file", "x");
  MakeSymlink(temp / "elsewhere", temp / "top/linked");
  ASSERT_EQ(::mkfifo((temp / "top/fifo").c_str(), 0600), 0);
  const std::string rawName = "caf\xE9";  // not UTF-8: kept as bytes
  WriteFile(temp / ("top/" + rawName), "x");

  auto entries = ListDirectory(temp / "top");
  // The listing order is not fixed. Sorting by raw bytes puts the non-UTF-8 name first, because
  // 'c' sorts before 'f'.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  const std::vector<DirectoryEntry> expected = {
      {rawName, FileKind::File},          {"fifo", FileKind::Other},    {"file", FileKind::File},
      {"linked", FileKind::SymbolicLink}, {"sub", FileKind::Directory},
  };
  // The link is listed as SymbolicLink, not as its target's kind, and nothing from the linked
  // directory appears.
  EXPECT_EQ(entries, expected);
  EXPECT_THROW(ListDirectory(temp / "top/linked"), IOException);
  EXPECT_THROW(ListDirectory(temp / "top/missing"), FileNotFoundException);
}

TEST(FileSystem, ExclusiveCreateRefusesAnythingAlreadyThere) {
  TempDirectory temp;
  WriteFile(temp / "existing", "old");
  MakeSymlink(temp / "existing", temp / "link");
  MakeSymlink(temp / "target-of-dangling", temp / "dangling");

  // A dangling link counts as already there, and refusing it must not create the link's target.
  for (const std::string name : {"existing", "link", "dangling"}) {
    EXPECT_THROW(File::CreateExclusive(temp / name), IOException) << name;
  }
  EXPECT_EQ(ReadFile(temp / "existing"), "old");
  EXPECT_FALSE(PathExists(temp / "target-of-dangling"));

  File created = File::CreateExclusive(temp / "new", 0600);
  // The mode is changed through the open file after creation; the check below expects 0640, not
  // the 0600 given at creation.
  created.SetMode(0640);
  created.WriteAll(Bytes("fresh"));
  created.Sync();
  created.Close();
  EXPECT_FALSE(created.IsOpen());
  EXPECT_EQ(ReadFile(temp / "new"), "fresh");
  EXPECT_EQ(GetAttributes(temp / "new").Mode & 0777, 0640u);
  const int flags = ::fcntl(File::OpenForRead(temp / "new").NativeHandle(), F_GETFD);
  // Opened descriptors carry close-on-exec, so started child processes do not inherit them.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(FileSystem, ReadAllBytesReadsAFileButNotThroughALink) {
  TempDirectory temp;
  std::string content(10'000, 'z');
  // A NUL byte mid-file must come back intact, so the content is not treated as a C string.
  content[4096] = '\0';
  WriteFile(temp / "file", content);
  MakeSymlink(temp / "file", temp / "link");
  const auto bytes = ReadAllBytes(temp / "file");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  // Opens refuse a link, and a missing name and a missing parent map to different exception types.
  EXPECT_THROW(ReadAllBytes(temp / "link"), IOException);
  EXPECT_THROW(ReadAllBytes(temp / "missing"), FileNotFoundException);
  EXPECT_THROW(ReadAllBytes(temp / "no/such"), DirectoryNotFoundException);
}

TEST(FileSystem, ReadAllBytesRefusesAFifoOrDirectoryWithoutWaiting) {
  TempDirectory temp;
  ASSERT_EQ(::mkfifo((temp / "current.json").c_str(), 0644), 0);
  // Without a writer, a blocking open of the FIFO would never return.
  EXPECT_THROW(ReadAllBytes(temp / "current.json"), IOException);
  MakeDirectories(temp / "dir");
  EXPECT_THROW(ReadAllBytes(temp / "dir"), IOException);
}

TEST(FileSystem, AppendToFileCreatesAndAppendsEachLineInOneWrite) {
  TempDirectory temp;
  const std::string path = temp / "launcher.log";
  {
    MutationRecorder log;
    AppendToFile(path, "one\r\n");
    AppendToFile(path, std::string(100'000, 'x'));
    // Two calls record exactly two writes: even the 100'000 bytes go out in a single write call.
    EXPECT_EQ(std::count_if(log.seen.begin(), log.seen.end(),
                            [](const auto& c) { return c.first == Mutation::Write; }),
              2);
  }
  EXPECT_EQ(ReadFile(path), "one\r\n" + std::string(100'000, 'x'));
  EXPECT_EQ(
      GetAttributes(path).Mode & 0777, 0644u & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<unsigned>(mask);
      }());

  WriteFile(temp / "other", "keep");
  MakeSymlink(temp / "other", temp / "link.log");
  EXPECT_THROW(AppendToFile(temp / "link.log", "x"), IOException);
  // The refused append through the link leaves the link's target unchanged.
  EXPECT_EQ(ReadFile(temp / "other"), "keep");
  MakeDirectories(temp / "dir.log");
  EXPECT_THROW(AppendToFile(temp / "dir.log", "x"), IOException);
}

TEST(FileSystem, RenameFileReplacesTheTargetAndNotWhatALinkPointsTo) {
  TempDirectory temp;
  WriteFile(temp / "new", "new");
  WriteFile(temp / "victim", "victim");
  MakeSymlink(temp / "victim", temp / "target");
  // The rename replaces the link entry itself, so "target" becomes a regular file and "victim"
  // keeps its content.
  RenameFile(temp / "new", temp / "target");
  EXPECT_EQ(GetAttributes(temp / "target").Kind, FileKind::File);
  EXPECT_EQ(ReadFile(temp / "target"), "new");
  EXPECT_EQ(ReadFile(temp / "victim"), "victim");
  EXPECT_THROW(RenameFile(temp / "gone", temp / "target"), FileNotFoundException);
}

TEST(FileSystem, MoveDirectoryNeverReplaces) {
  TempDirectory temp;
  MakeDirectories(temp / "from/inner");
  MakeDirectories(temp / "empty-target");
  WriteFile(temp / "file-target", "x");

  for (const std::string target : {"empty-target", "file-target"}) {
    // Unlike rename(2), which replaces an empty directory, MoveDirectory refuses both an empty
    // directory and a file at the target, and the source stays in place.
    EXPECT_THROW(MoveDirectory(temp / "from", temp / target), IOException) << target;
    EXPECT_TRUE(PathExists(temp / "from/inner")) << target;
  }
  EXPECT_EQ(GetAttributes(temp / "empty-target").Kind, FileKind::Directory);
  EXPECT_EQ(ReadFile(temp / "file-target"), "x");

  MoveDirectory(temp / "from", temp / "moved");
  EXPECT_TRUE(PathExists(temp / "moved/inner"));
  EXPECT_FALSE(PathExists(temp / "from"));
  // The source is gone after the move, so moving it again reports a missing file.
  EXPECT_THROW(MoveDirectory(temp / "from", temp / "again"), FileNotFoundException);
}

TEST(FileSystem, MoveDirectoryAcrossFileSystemsFailsWithoutCopying) {
  TempDirectory temp;
  struct stat here {
  }, shm{};
  // The test is skipped when /dev/shm is absent or lies on the same device, since then no
  // cross-device move can be tried.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.Path().c_str(), &here) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  MakeDirectories(temp / "from");
  WriteFile(temp / "from/file", "x");
  const std::string target = "/dev/shm/vorn-move-" + std::to_string(::getpid());
  try {
    MoveDirectory(temp / "from", target);
    ADD_FAILURE() << "moved across file systems";
  } catch (const IOException& e) {
    // The failure is a plain IOException, not a subtype. Nothing is created at the target and the
    // source is intact.
    EXPECT_EQ(e.Code(), "IOException");
  }
  EXPECT_FALSE(PathExists(target));
  EXPECT_EQ(ReadFile(temp / "from/file"), "x");
}

TEST(FileSystem, CreatesDirectoriesButNotThroughALinkOrFile) {
  TempDirectory temp;
  EXPECT_TRUE(CreateDirectory(temp / "one"));
  // Creating an existing directory returns false instead of throwing; a missing parent throws.
  EXPECT_FALSE(CreateDirectory(temp / "one"));
  EXPECT_THROW(CreateDirectory(temp / "missing/two"), DirectoryNotFoundException);

  CreateDirectories(temp / "a/b/c/");
  // A trailing slash and a repeat of an existing chain are both accepted.
  CreateDirectories(temp / "a/b/c");
  EXPECT_EQ(GetAttributes(temp / "a/b/c").Kind, FileKind::Directory);

  WriteFile(temp / "file", "x");
  MakeDirectories(temp / "real");
  MakeSymlink(temp / "real", temp / "link");
  struct Case {
    std::string path;
  } refused[] = {{temp / "file"}, {temp / "file/x"}, {temp / "link"}, {temp / "link/x/y"}};
  for (const auto& c : refused) {
    EXPECT_THROW(CreateDirectories(c.path), IOException) << c.path;
    EXPECT_THROW(CreateDirectory(c.path), IOException) << c.path;
  }
  // None of the refused calls created anything inside the linked directory.
  EXPECT_EQ(Names(temp / "real"), std::vector<std::string>{});
}

TEST(FileSystem, DeletesFilesAndEmptyDirectoriesOnly) {
  TempDirectory temp;
  WriteFile(temp / "file", "x");
  MakeDirectories(temp / "dir/inner");
  MakeSymlink(temp / "dir", temp / "link");

  DeleteFile(temp / "file");
  DeleteFile(temp / "file");  // already gone: no error
  // A missing parent is also ignored by DeleteFile.
  DeleteFile(temp / "missing/file");
  EXPECT_FALSE(PathExists(temp / "file"));
  // DeleteFile refuses a directory; only DeleteEmptyDirectory removes directories.
  EXPECT_THROW(DeleteFile(temp / "dir"), IOException);
  EXPECT_THROW(DeleteEmptyDirectory(temp / "dir"), IOException);   // not empty
  EXPECT_THROW(DeleteEmptyDirectory(temp / "link"), IOException);  // a link is no directory
  EXPECT_TRUE(PathExists(temp / "dir/inner"));
  DeleteFile(temp / "link");  // removes the link itself
  EXPECT_TRUE(PathExists(temp / "dir/inner"));
  DeleteEmptyDirectory(temp / "dir/inner");
  EXPECT_FALSE(PathExists(temp / "dir/inner"));
}

TEST(FileSystem, AtomicWriteReplacesThroughASyncedTemporaryAndLeavesNoneBehind) {
  TempDirectory temp;
  const std::string target = temp / "current.json";
  WriteFile(target, "old");
  MutationRecorder log;
  AtomicWriteOptions options;
  options.NoDirectoryMessage = "The pointer path is invalid.";
  // NoDirectoryMessage is used only when the target has no directory part, so it plays no role
  // here.
  WriteAllBytesAtomic(target, Bytes("new"), options);

  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{"current.json"});

  std::vector<Mutation> kinds;
  for (const auto& call : log.seen) kinds.push_back(call.first);
  // The temporary is created, written and fsynced before the rename over the target. The directory
  // is synced last so the new entry itself is on disk.
  EXPECT_EQ(kinds, (std::vector<Mutation>{Mutation::Create, Mutation::Write, Mutation::Sync,
                                          Mutation::Rename, Mutation::SyncDirectory}));
  ASSERT_FALSE(log.seen.empty());
  const std::string temporary = GetFileName(log.seen.front().second);
  EXPECT_EQ(GetDirectoryName(log.seen.front().second), temp.Path());
  // ".current.json." is 14 characters, followed by 32 hex digits and the 4-character ".tmp", 50 in
  // all. The suffix therefore starts at 46.
  ASSERT_EQ(temporary.size(), std::string(".current.json.").size() + 32 + 4) << temporary;
  EXPECT_EQ(temporary.substr(0, 14), ".current.json.");
  EXPECT_EQ(temporary.substr(46), ".tmp");
  EXPECT_EQ(temporary.substr(14, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last recorded path is the directory synced after the rename, not the file.
  EXPECT_EQ(log.seen.back().second, temp.Path());
}

TEST(FileSystem, AtomicWriteNamesTheTemporaryByTheCallersRule) {
  struct Case {
    TemporaryNameRule rule;
    std::string expected;
  } cases[] = {
      {{std::nullopt, ".tmp"}, ".install-state.json.HEX.tmp"},
      {{"0123abcd", ".tmp"}, ".0123abcd.HEX.tmp"},
      {{std::nullopt, ".restore.tmp"}, ".install-state.json.HEX.restore.tmp"},
  };
  for (const auto& c : cases) {
    // With the placeholder HEX, TemporaryFileName shows the shape: the rule's stem, or else the
    // target's file name, between a leading dot and the suffix.
    EXPECT_EQ(TemporaryFileName(c.rule, "install-state.json", "HEX"), c.expected);
    TempDirectory temp;
    MutationRecorder log;
    AtomicWriteOptions options;
    options.TemporaryName = c.rule;
    WriteAllBytesAtomic(temp / "install-state.json", Bytes("{}"), options);
    ASSERT_FALSE(log.seen.empty());
    std::string name = GetFileName(log.seen.front().second);
    ASSERT_GT(name.size(), c.expected.size()) << name;
    const auto hex = c.expected.find("HEX");
    // The real name holds 32 random hex digits where the placeholder sits. Swapping them for HEX
    // makes it comparable with the expected shape.
    name.replace(hex, 32, "HEX");
    EXPECT_EQ(name, c.expected);
    // Each round uses a fresh directory, and only the target remains afterwards.
    EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{"install-state.json"});
  }
}

TEST(FileSystem, AtomicWriteCreatesAMissingDirectoryUnlessTold) {
  TempDirectory temp;
  // By default both missing directory levels are created before the write.
  WriteAllBytesAtomic(temp / "update/recovery-required/x.json", Bytes("{}"));
  EXPECT_EQ(ReadFile(temp / "update/recovery-required/x.json"), "{}");
  AtomicWriteOptions options;
  options.CreateMissingDirectory = false;
  EXPECT_THROW(WriteAllBytesAtomic(temp / "other/x.json", Bytes("{}"), options),
               DirectoryNotFoundException);
  // The refused write creates no directory either.
  EXPECT_FALSE(PathExists(temp / "other"));
}

TEST(FileSystem, FailedAtomicWriteKeepsTheTargetAndLeavesNoTemporary) {
  TempDirectory temp;
  MakeDirectories(temp / "target/inside");
  // A non-empty directory at the target cannot be replaced. The write fails, the temporary is
  // removed and the directory's content is kept.
  EXPECT_THROW(WriteAllBytesAtomic(temp / "target", Bytes("x")), IOException);
  EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{"target"});
  EXPECT_EQ(Names(temp / "target"), std::vector<std::string>{"inside"});

  WriteFile(temp / "doc.json", "old");
  const auto failingWriter = [](File& file) {
    file.WriteAll(Bytes("partial"));
    throw IOException("No space left on device.");
  };
  // The writer throws after a partial write. The IOException passes through, the target keeps its
  // old content, and no temporary remains.
  EXPECT_THROW(WriteFileAtomic(temp / "doc.json", {}, failingWriter), IOException);
  EXPECT_EQ(ReadFile(temp / "doc.json"), "old");
  EXPECT_EQ(Names(temp.Path()), (std::vector<std::string>{"doc.json", "target"}));
}

TEST(FileSystem, AtomicWriteRefusesAPathWithoutADirectoryWithTheCallersFailure) {
  AtomicWriteOptions options;
  options.NoDirectoryMessage = "The pointer path is invalid.";
  try {
    // "/" has no directory part (its directory name is empty, as the split cases show). By default
    // this is reported as InvalidDataException carrying the caller's message verbatim.
    WriteAllBytesAtomic("/", Bytes("x"), options);
    ADD_FAILURE() << "wrote to the root";
  } catch (const InvalidDataException& e) {
    EXPECT_EQ(e.Message(), "The pointer path is invalid.");
  }
  options.NoDirectoryMessage = "The path is invalid.";
  options.NoDirectoryKind = InvalidPathKind::Argument;
  options.NoDirectoryParameter = "path";
  try {
    WriteAllBytesAtomic("/", Bytes("x"), options);
    ADD_FAILURE() << "wrote to the root";
  } catch (const ArgumentException& e) {
    // The Argument kind appends the parameter in the same form as GetFullPath's refusal.
    EXPECT_EQ(e.Message(), "The path is invalid. (Parameter 'path')");
  }
}

TEST(FileSystem, OpenForAppendContinuesARegularFileOnly) {
  TempDirectory temp;
  WriteFile(temp / "file", "kept");
  {
    File file = File::OpenForAppend(temp / "file");
    file.WriteAll(std::vector<std::uint8_t>{'+', '1'});
    file.Close();
  }
  EXPECT_EQ(ReadFile(temp / "file"), "kept+1");
  // Append opens also carry close-on-exec, like created and read-only opens.
  const int flags = ::fcntl(File::OpenForAppend(temp / "file").NativeHandle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);

  MakeSymlink(temp / "file", temp / "link");
  EXPECT_THROW(File::OpenForAppend(temp / "link"), IOException);
  EXPECT_EQ(ReadFile(temp / "file"), "kept+1");
  // An append open never creates the file: a missing name throws FileNotFoundException.
  EXPECT_THROW(File::OpenForAppend(temp / "missing"), FileNotFoundException);
  MakeDirectories(temp / "dir");
  EXPECT_THROW(File::OpenForAppend(temp / "dir"), IOException);
  // Without a reader, a blocking open of the FIFO would never return.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
  EXPECT_THROW(File::OpenForAppend(temp / "fifo"), IOException);
}
