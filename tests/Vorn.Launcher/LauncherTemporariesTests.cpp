// The clean-up of the temporaries that a killed launcher's atomic writes of its two documents
// leave, and the kill sweeps' check for them, against the same table of names.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Support/LauncherUpdateRoad.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/InstallStateStore.h"
#include "Vorn.Launcher/LauncherTemporaries.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;

namespace {

// Thirty-two lower-case hex digits, the length and case that a launcher temporary's name must
// have; 31 digits or upper case do not qualify.
const std::string kHex = "0123456789abcdef0123456789abcdef";

// Collects each log write as "event|detail"; the tests require the log to stay empty, so removals
// and skips log nothing.
class RecordingLog final : public ILauncherLog {
 public:
  void Write(std::string_view eventName, std::string_view detail) override {
    lines.push_back(std::string(eventName) + "|" + std::string(detail));
  }
  std::vector<std::string> lines;
};

// Gives each test an install root with an "update" directory and a separate user data directory
// whose name holds a space.
class LauncherTemporariesTest : public ::testing::Test {
 protected:
  LauncherTemporariesTest() {
    MakeDirectories(userData);
    MakeDirectories(updateArea);
  }

  // Both documents' clean-ups, as the update start and the cold recovery run them.
  void RemoveBoth() {
    // The session document belongs under user data and the install state under the update area;
    // each call removes only its own document's temporaries, in that document's directory.
    LauncherTemporaries::RemoveLeftovers(UpdateSessionStateWriter::StatePath(userData), *fileSystem,
                                         &log);
    LauncherTemporaries::RemoveLeftovers(InstallStateStore(root, fileSystem).Path(), *fileSystem,
                                         &log);
  }

  TempDirectory temp;
  std::string root = temp / "install";
  std::string updateArea = root + "/update";
  std::string userData = temp / "user data";
  std::shared_ptr<PhysicalLauncherFileSystem> fileSystem =
      std::make_shared<PhysicalLauncherFileSystem>();
  RecordingLog log;
};

}  // namespace

// Only a regular file named as a dot, the document name, a dot, 32 lower-case hex digits and
// ".tmp", lying beside its own document, counts as a leftover. Links and directories with such
// names, other documents' temporaries, other suffixes and names without the leading dot all stay.
TEST_F(LauncherTemporariesTest, RemovesOnlyRegularFilesOfTheLaunchersRuleForEachDocument) {
  enum class Kind { File, Link, Directory };
  struct Case {
    const char* what;
    bool inUserData;  // else in the install root's "update" directory
    std::string name;
    Kind kind;
    bool launcherTemporary;
  } cases[] = {
      {"the session document's", true, ".update-session.json." + kHex + ".tmp", Kind::File, true},
      {"the install state's", false, ".install-state.json." + kHex + ".tmp", Kind::File, true},
      {"another document's", true, ".vorn-memory.json." + kHex + ".tmp", Kind::File, false},
      {"another document's in the update area", false, ".current.json." + kHex + ".tmp", Kind::File,
       false},
      {"the install state's in the user data", true, ".install-state.json." + kHex + ".tmp",
       Kind::File, false},
      {"the session document's in the update area", false, ".update-session.json." + kHex + ".tmp",
       Kind::File, false},
      {"upper-case hex", true, ".update-session.json.0123456789ABCDEF0123456789ABCDEF.tmp",
       Kind::File, false},
      {"31 digits", true, ".update-session.json." + kHex.substr(1) + ".tmp", Kind::File, false},
      {"no leading dot", true, "update-session.json." + kHex + ".tmp", Kind::File, false},
      {"another suffix", false, ".install-state.json." + kHex + ".restore.tmp", Kind::File, false},
      {"the application's own", true, "update-session.json.4242.tmp", Kind::File, false},
      {"a link with a matching name", true, ".update-session.json." + std::string(32, 'a') + ".tmp",
       Kind::Link, false},
      {"a directory with a matching name", false,
       ".install-state.json." + std::string(32, 'b') + ".tmp", Kind::Directory, false},
  };
  // A link's target, which must outlive the clean-up as well.
  const std::string target = temp / "target";
  WriteFile(target, "kept");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string path = (c.inUserData ? userData : updateArea) + "/" + c.name;
    switch (c.kind) {
      case Kind::File:
        WriteFile(path, c.what);
        break;
      case Kind::Link:
        MakeSymlink(target, path);
        break;
      case Kind::Directory:
        MakeDirectories(path);
        break;
    }
    if (c.launcherTemporary) expected.push_back(path);
  }

  // The kill sweeps' check reports exactly what the clean-up is to remove.
  std::vector<std::string> reported = LauncherTemporaryFiles(root, userData);
  std::sort(reported.begin(), reported.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reported, expected);

  // After both clean-ups, only the leftover files are gone; the link itself stays and its target
  // keeps its content.
  RemoveBoth();
  for (const auto& c : cases) {
    const std::string path = (c.inUserData ? userData : updateArea) + "/" + c.name;
    EXPECT_EQ(PathExists(path), !c.launcherTemporary) << c.what;
  }
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_TRUE(LauncherTemporaryFiles(root, userData).empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(LauncherTemporariesTest, TheKillSweepCheckFailsOnALeftoverOfEitherDocument) {
  // With no leftovers the check adds no failure; each later leftover, even a truncated or empty
  // file, must add one non-fatal failure naming its full path.
  ExpectNoLauncherTemporaries(root, userData);

  const std::string session = userData + "/.update-session.json." + kHex + ".tmp";
  WriteFile(session, "{\"phase\":\"compl");
  EXPECT_NONFATAL_FAILURE(ExpectNoLauncherTemporaries(root, userData),
                          "the launcher's temporary file was left behind: " + session);
  // The session leftover is removed first, so the next check reports only the install state's.
  std::filesystem::remove(session);

  const std::string state = updateArea + "/.install-state.json." + kHex + ".tmp";
  WriteFile(state, "");
  EXPECT_NONFATAL_FAILURE(ExpectNoLauncherTemporaries(root, userData),
                          "the launcher's temporary file was left behind: " + state);
}

TEST_F(LauncherTemporariesTest, AMissingOrLinkedDirectoryIsNothingToDo) {
  // The linked user data is not looked into: its leftover stays, and nothing is logged.
  const std::string elsewhere = temp / "elsewhere";
  MakeDirectories(elsewhere);
  WriteFile(elsewhere + "/.update-session.json." + kHex + ".tmp", "");
  const std::string linked = temp / "linked user data";
  MakeSymlink(elsewhere, linked);
  // The state path lies under a symbolic link to a directory, so the leftover there must survive
  // the call.
  LauncherTemporaries::RemoveLeftovers(UpdateSessionStateWriter::StatePath(linked), *fileSystem,
                                       &log);
  EXPECT_TRUE(PathExists(elsewhere + "/.update-session.json." + kHex + ".tmp"));

  // A document whose directory does not exist is no error, and the directory is not created.
  LauncherTemporaries::RemoveLeftovers(temp / "missing/update-session.json", *fileSystem, &log);
  EXPECT_FALSE(PathExists(temp / "missing"));
  EXPECT_TRUE(log.lines.empty());
}
