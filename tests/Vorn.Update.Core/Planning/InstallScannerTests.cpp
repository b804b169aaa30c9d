/*
 * Tests InstallScanner::VerifyAsync, which walks each component's version directory under the
 * install root of a ComponentMap and returns an InstallState. That state holds the component
 * versions plus every regular file with its component, size, SHA-256 and last write time. The
 * fixture owns a temporary directory that serves as the install root: Put writes files under it,
 * operator/ turns relative paths into full ones, and Map builds a ComponentMap rooted there. Table
 * tests check that the scanner refuses unsafe trees and maps with a specific exception code and
 * message. Further tests check that a FIFO is refused without ever being opened and that an
 * already cancelled token stops the scan.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Bytes.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Planning/InstallScanner.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::CancellationSource;
using Vorn::Platform::Exception;
using Vorn::Platform::OperationCanceledException;
using Vorn::Platform::Ticks;
using Vorn::Platform::UtcTime;
using namespace Vorn::Testing;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Only ProductVersion is set. The tests show the scanner copies it through to the result
// unchanged.
InstallState Recorded(std::string productVersion = "1.0.0") {
  InstallState state;
  state.ProductVersion = std::move(productVersion);
  return state;
}

// Fixture whose temporary directory is the install root for a single test.
class InstallScannerTest : public ::testing::Test {
 protected:
  // Each entry maps a component name to its root path, relative to the install root.
  ComponentMap Map(const Entries& entries) const {
    ComponentMap map;
    map.InstallRoot = temp_.Path();
    for (const auto& [name, root] : entries) map.Components.Set(name, root);
    return map;
  }

  // Writes a file under the install root, creating its directories.
  std::string Put(const std::string& relative, const std::string& content = "") const {
    // Parent directories are made from the text before the last '/', which the joined path always
    // contains.
    const std::string path = temp_ / relative;
    MakeDirectories(path.substr(0, path.find_last_of('/')));
    Vorn::Testing::WriteFile(path, content);
    return path;
  }

  // Lets a test write *this / "relative" for a full path without creating anything on disk.
  std::string operator/(const std::string& relative) const { return temp_ / relative; }

  TempDirectory temp_;
};

// Keeps the scanner's order, so comparisons also check the sorting.
std::vector<std::string> PathsOf(const InstallState& state) {
  std::vector<std::string> paths;
  for (const auto& file : state.Files) paths.push_back(file.Path);
  return paths;
}

}  // namespace

// Shows that hidden files, nested files and empty files are all reported, that empty directories
// add nothing, and that files are sorted in byte order of their paths.
TEST_F(InstallScannerTest, ReportsEveryFileSortedOrdinallyWithItsContentAndTime) {
  Put("app/main/1.0.0/a.txt", "hello");
  Put("app/main/1.0.0/B.txt", "B");
  Put("app/main/1.0.0/a0.txt", "zero");
  Put("app/main/1.0.0/a/deep/x.bin", "x");
  // A zero-byte file must still be listed, with size 0.
  Put("app/main/1.0.0/.hidden", "");
  // Directories that hold no files give no entries.
  MakeDirectories(*this / "app/main/1.0.0/empty-dir/inner");
  const std::string electron = Put("runtime/electron/33.2.1/electron.exe", "binary");
  // The timestamp has 123456789 ns, which is 1234567.89 ticks of 100 ns, so truncation must give
  // 1234567.
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  // Sets both the access and modification times to that value.
  ASSERT_EQ(::utimensat(AT_FDCWD, electron.c_str(), times, 0), 0);

  // The knowledge component has no directory on disk, yet it is still reported with the version
  // taken from the last segment of its root.
  const InstallState state =
      InstallScanner::VerifyAsync(Map({{"runtime/electron", "runtime/electron/33.2.1"},
                                       {"app/main", "app/main/1.0.0"},
                                       {"knowledge", "knowledge/4.0.0"}}),
                                  Recorded("7.7.7"));

  // The product version comes from the recorded state, not from anything on disk.
  EXPECT_EQ(state.ProductVersion, "7.7.7");
  // Components come out sorted by name.
  const std::vector<std::pair<std::string, std::string>> components(state.Components.begin(),
                                                                    state.Components.end());
  EXPECT_EQ(components,
            (std::vector<std::pair<std::string, std::string>>{
                {"app/main", "1.0.0"}, {"knowledge", "4.0.0"}, {"runtime/electron", "33.2.1"}}));
  // Byte order: '.' (0x2E) sorts before 'B' (0x42), which sorts before 'a' (0x61). "a.txt" sorts
  // before "a/deep" because '.' is below '/' (0x2F), and "a/deep" sorts before "a0.txt" because
  // '/' is below '0' (0x30).
  EXPECT_EQ(PathsOf(state), (std::vector<std::string>{
                                "app/main/1.0.0/.hidden",
                                "app/main/1.0.0/B.txt",
                                "app/main/1.0.0/a.txt",
                                "app/main/1.0.0/a/deep/x.bin",
                                "app/main/1.0.0/a0.txt",
                                "runtime/electron/33.2.1/electron.exe",
                            }));

  // Index 0 is .hidden, the zero-byte file, so its digest is the one expected for empty content.
  const InstalledFile& empty = state.Files[0];
  EXPECT_EQ(empty.Component, "app/main");
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(empty.Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Index 2 is a.txt, holding the five bytes of "hello".
  const InstalledFile& hello = state.Files[2];
  EXPECT_EQ(hello.Size, 5);
  EXPECT_EQ(hello.Sha256, Sha256Of("hello"));
  // The recorded time must equal what the platform file-system layer reports for the same file.
  EXPECT_EQ(
      hello.LastWriteTimeUtc,
      Vorn::Platform::FileSystem::GetAttributes(*this / "app/main/1.0.0/a.txt").LastWriteTimeUtc);
  // Index 5 is the last path, the only file of the second component.
  const InstalledFile& exe = state.Files[5];
  EXPECT_EQ(exe.Component, "runtime/electron");
  EXPECT_EQ(exe.Sha256, Sha256Of("binary"));
  // Truncated, not rounded, to whole 100 ns ticks.
  EXPECT_EQ(exe.LastWriteTimeUtc, UtcTime(std::chrono::seconds(1'700'000'000)) + Ticks(1'234'567));
}

// In each case the audio version directory holds no regular file, for a different reason each
// time. The scan must still succeed, keep the version from the map and list no files.
TEST(InstallScanner, VersionsWithoutFilesKeepTheirVersion) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
  };
  const Case cases[] = {
      {"missing component directory", [](const std::string&) {}},
      {"missing version directory",
       [](const std::string& root) { MakeDirectories(root + "/audio"); }},
      {"empty version directory",
       [](const std::string& root) { MakeDirectories(root + "/audio/2.0.0"); }},
      {"only empty subdirectories",
       [](const std::string& root) { MakeDirectories(root + "/audio/2.0.0/a/b"); }},
      {"version path is a file",
       [](const std::string& root) {
         // The version path exists but is a regular file; this is reported as no files rather than
         // as a failure.
         MakeDirectories(root + "/audio");
         Vorn::Testing::WriteFile(root + "/audio/2.0.0", "not a directory");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    c.setup(temp.Path());
    ComponentMap map;
    map.InstallRoot = temp.Path();
    map.Components.Set("audio", "audio/2.0.0");
    const InstallState state = InstallScanner::VerifyAsync(map, Recorded());
    ASSERT_EQ(state.Components.size(), 1u);
    // Looking up "AUDIO" finds "audio", so component lookup ignores case.
    EXPECT_EQ(*state.Components.Find("AUDIO"), "2.0.0");
    EXPECT_TRUE(state.Files.empty());
  }
}

// No components means nothing to walk; only the recorded product version comes back.
TEST_F(InstallScannerTest, AnEmptyMapGivesTheRecordedProductVersionAlone) {
  const InstallState state = InstallScanner::VerifyAsync(Map({}), Recorded("3.1.4"));
  EXPECT_EQ(state.ProductVersion, "3.1.4");
  EXPECT_TRUE(state.Components.empty());
  EXPECT_TRUE(state.Files.empty());
}

// Each case sets up its own tree and map, then expects the exact "Code: Message" text of the
// exception VerifyAsync throws.
TEST(InstallScanner, RefusesUnsafeTreesAndMaps) {
  const std::string invalidData = "InvalidDataException: ";
  const std::string reparse = invalidData + "Installed components cannot contain reparse points.";
  const std::string unsafe = invalidData + "The update path contains an unsafe segment.";
  const std::string overlap = invalidData + "Installed component paths overlap.";
  const std::string ownership = invalidData + "The current component map has invalid ownership.";
  const Entries main = {{"app/main", "app/main/1.0.0"}};
  struct Case {
    const char* name;
    Entries map;
    std::function<void(const std::string& root)> setup;
    std::string failure;
  };
  // Writes a small file at a path relative to the given root, creating any missing parent
  // directories.
  const auto put = [](const std::string& root, const std::string& relative) {
    const std::string path = root + "/" + relative;
    MakeDirectories(path.substr(0, path.find_last_of('/')));
    Vorn::Testing::WriteFile(path, "content");
  };
  const Case cases[] = {
      {"link pointing inside the component", main,
       [&](const std::string& root) {
         put(root, "app/main/1.0.0/real.txt");
         // A relative link pointing at a sibling file is refused, even though its target is a
         // plain file inside the component.
         MakeSymlink("real.txt", root + "/app/main/1.0.0/alias.txt");
       },
       reparse},
      {"dangling link", main,
       [&](const std::string& root) {
         MakeDirectories(root + "/app/main/1.0.0");
         MakeSymlink("nowhere", root + "/app/main/1.0.0/gone");
       },
       reparse},
      {"link to a directory deeper down", main,
       [&](const std::string& root) {
         put(root, "app/main/1.0.0/sub/x");
         // The absolute link sits one level down, so the walk must descend into sub to meet it.
         MakeSymlink("/tmp", root + "/app/main/1.0.0/sub/zz-tmp");
       },
       reparse},
      {"version directory is a link", main,
       [&](const std::string& root) {
         put(root, "elsewhere/x");
         MakeDirectories(root + "/app/main");
         // A link at the version directory itself gets a different message from links found
         // further inside the tree.
         MakeSymlink(root + "/elsewhere", root + "/app/main/1.0.0");
       },
       invalidData + "Update paths cannot cross reparse points."},
      {"protected user-data file name deep inside", main,
       [&](const std::string& root) { put(root, "app/main/1.0.0/config/Vorn.ENV"); }, unsafe},
      {"reserved device name", main,
       [&](const std::string& root) { put(root, "app/main/1.0.0/con.txt"); }, unsafe},
      {"name holding a backslash", main,
       [&](const std::string& root) { put(root, "app/main/1.0.0/a\\b.txt"); },
       invalidData + "The update path is not relative."},
      {"directory name holding a backslash", main,
       [&](const std::string& root) { put(root, "app/main/1.0.0/dir\\x/f"); },
       invalidData + "The update path is not relative."},
      {"name that is not UTF-8", main,
       [&](const std::string& root) { put(root, "app/main/1.0.0/bad\xff.txt"); }, unsafe},
      {"names that differ only in case", main,
       [&](const std::string& root) {
         // On a case-sensitive file system both files can exist side by side; the scanner treats
         // them as overlapping paths.
         put(root, "app/main/1.0.0/A.txt");
         put(root, "app/main/1.0.0/a.txt");
       },
       overlap},
      {"directories that differ only in case", main,
       [&](const std::string& root) {
         put(root, "app/main/1.0.0/Sub/x");
         put(root, "app/main/1.0.0/sub/x");
       },
       overlap},
      {"a component root inside another component's version directory",
       {{"app/main", "app/main/1.0.0"}, {"app", "app/main"}},
       [&](const std::string& root) { put(root, "app/main/1.0.0/f"); },
       overlap},
      {"component names equal without regard to case",
       {{"knowledge", "knowledge/1.0.0"}, {"Knowledge", "Knowledge/1.0.0"}},
       [](const std::string&) {},
       invalidData + "The current component map contains duplicates."},
      {"root of another component",
       {{"app/main", "app/other/1.0"}},
       [](const std::string&) {},
       ownership},
      {"root spelled with another case",
       {{"app/main", "App/main/1.0"}},
       [](const std::string&) {},
       ownership},
      {"root without a version", {{"app/main", "app/main"}}, [](const std::string&) {}, ownership},
      {"root with two segments after the name",
       {{"app/main", "app/main/1.0/x"}},
       [](const std::string&) {},
       ownership},
      {"root with a parent segment",
       {{"app/main", "app/main/.."}},
       [](const std::string&) {},
       unsafe},
      {"root in protected user data",
       {{"settings", "settings/1.0"}},
       [](const std::string&) {},
       invalidData + "The manifest path overlaps protected user data."},
  };
  // A fresh TempDirectory for each case keeps one case's files out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    c.setup(temp.Path());
    ComponentMap map;
    map.InstallRoot = temp.Path();
    for (const auto& [name, root] : c.map) map.Components.Set(name, root);
    std::string failure;
    try {
      (void)InstallScanner::VerifyAsync(map, Recorded());
    } catch (const Exception& e) {
      // Stays empty when VerifyAsync succeeds, which makes the comparison fail for every case
      // here.
      failure = std::string(e.Code()) + ": " + e.Message();
    }
    EXPECT_EQ(failure, c.failure);
  }
}

// An inotify watch records any open of the FIFO, so the test can tell whether the scanner opened
// it before refusing it.
TEST_F(InstallScannerTest, RefusesAFifoWithoutEverOpeningIt) {
  Put("app/main/1.0.0/a.txt", "a");
  const std::string fifo = *this / "app/main/1.0.0/b.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Non-blocking, so a read with no queued events returns at once with an error instead of
  // waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  try {
    (void)InstallScanner::VerifyAsync(Map({{"app/main", "app/main/1.0.0"}}), Recorded());
    ADD_FAILURE() << "the FIFO was accepted";
  } catch (const Vorn::Platform::IOException& e) {
    // The FIFO is reported as an IOException rather than as invalid data.
    EXPECT_EQ(std::string(e.Code()), "IOException");
  }
  char events[4096];
  // A negative read means no open event was queued while the scanner ran.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";

  // The watch does see an open, so the silence above means something.
  const int probe = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // The probe's open must now show up as a queued event.
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

// The token is cancelled before the call, so the scan stops with OperationCanceledException even
// though there is a file to read.
TEST_F(InstallScannerTest, ACancelledTokenStopsTheScan) {
  Put("app/main/1.0.0/a.txt", "a");
  CancellationSource source;
  source.Cancel();
  EXPECT_THROW((void)InstallScanner::VerifyAsync(Map({{"app/main", "app/main/1.0.0"}}), Recorded(),
                                                 source.Token()),
               OperationCanceledException);
}

// The file path keeps the upper-case spelling found on disk, and the component keeps the spelling
// from the map. Component lookup still ignores case.
TEST_F(InstallScannerTest, FilePathsKeepTheSpellingOfTheDiskAndTheComponentOfTheMap) {
  Put("Knowledge/2.0.0/Index.DB", "i");
  const InstallState state =
      InstallScanner::VerifyAsync(Map({{"Knowledge", "Knowledge/2.0.0"}}), Recorded());
  ASSERT_EQ(state.Files.size(), 1u);
  EXPECT_EQ(state.Files[0].Path, "Knowledge/2.0.0/Index.DB");
  EXPECT_EQ(state.Files[0].Component, "Knowledge");
  EXPECT_EQ(*state.Components.Find("knowledge"), "2.0.0");
}
