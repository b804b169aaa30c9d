/*
 * Checks VersionPruner, which deletes version directories under an install root unless the current
 * map, the previous map or a running process still refers to them. The fixture builds small
 * version trees. RunningFakeApplication starts a real child process from inside one of them, and
 * CaptureLivePaths turns the kernel's list of running executables into the set the pruner takes.
 * The cases cover which names count as versions, which components are scanned, how live paths
 * match, how links are kept or refused, and that bad maps or roots fail before anything is
 * removed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakeElectron/FakeElectronRecord.h"
#include "Support/ChildProcess.h"
#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Update.Core/Maintenance/VersionPruner.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;

namespace {

// Forty and sixty-four lowercase hex digits; the first test expects both to count as version
// names.
const std::string Hex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string Hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A version directory with a small tree inside, so that a deletion has to go depth first.
void MakeVersion(const std::string& directory) {
  MakeDirectories(directory + "/resources/app");
  WriteFile(directory + "/payload.txt", "payload");
  WriteFile(directory + "/resources/app/index.js", "index");
}

// Creates the install root up front. Map binds a component dictionary to that same root, since the
// pruner refuses maps of another root.
struct PrunerTest : ::testing::Test {
  TempDirectory temp;
  std::string root = temp / "install";
  PrunerTest() { MakeDirectories(root); }

  ComponentMap Map(std::initializer_list<ComponentDictionary::Entry> entries) const {
    return ComponentMap{root, ComponentDictionary(entries)};
  }
  std::string Path(const std::string& relative) const { return root + "/" + relative; }
};

// The fake application started from an executable inside a version directory, ended when
// the object goes away.
class RunningFakeApplication {
 public:
  RunningFakeApplication(const std::string& executable, const std::string& appDirectory,
                         const std::string& recordPath) {
    // Places the fake executable at the given path inside a version directory, so the running
    // image path lies in the tree the pruner must keep. The behaviour file keeps the process
    // running until the destructor kills it.
    Vorn::Testing::InstallFakeElectron(VORN_FAKE_ELECTRON, executable);
    Vorn::Testing::WriteFakeElectronBehaviour(appDirectory, {"lifetime stay"});
    process_.emplace(Vorn::Platform::Process::Start(
        {executable,
         {appDirectory},
         {{Vorn::Testing::FakeElectronProtocol::RecordVariable, recordPath}},
         {}}));
    // Started is true only if this wait returned a record.
    record_ = Vorn::Testing::WaitForFakeElectronRecord(recordPath);
  }
  // Kills the whole process tree and waits up to twenty seconds for it to exit. A failure is
  // reported with ADD_FAILURE rather than thrown, because a destructor must not throw.
  ~RunningFakeApplication() {
    try {
      process_->KillTree();
      process_->WaitForExit(
          Vorn::Platform::CancellationToken::None().WithTimeout(std::chrono::seconds(20)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the fake application did not end: " << e.what();
    }
  }
  RunningFakeApplication(const RunningFakeApplication&) = delete;
  RunningFakeApplication& operator=(const RunningFakeApplication&) = delete;

  bool Started() const { return record_.has_value(); }

 private:
  std::optional<Vorn::Platform::Process> process_;
  std::optional<Vorn::Testing::FakeElectronRecord> record_;
};

// What the launcher hands over: every absolute executable path the kernel reports.
LiveProcessPathSet CaptureLivePaths() {
  LiveProcessPathSet paths;
  for (const auto& path : Vorn::Platform::RunningExecutablePaths()) {
    // Relative paths are dropped; the pruner test of live paths shows that a relative path
    // protects nothing.
    if (Vorn::Platform::FileSystem::IsPathFullyQualified(path)) paths.insert(path);
  }
  return paths;
}

}  // namespace

// Judging by the rows, these names count as versions: a dotted triple with an optional hyphen
// suffix, 40 or 64 lowercase hex digits, or a lowercase v, a triple and a hyphen with 40 hex
// digits. These do not count: two parts, a build suffix, an empty suffix, a bare v triple,
// uppercase hex, and a trailing newline.
TEST_F(PrunerTest, DeletesOnlyUnreferencedDirectoriesWithAVersionName) {
  struct Case {
    std::string name;
    bool deleted;
  } cases[] = {
      {"1.2.3-beta.1", true},
      {Hex40, true},
      {Hex64, true},
      {"v1.2.3-" + Hex40, true},
      {"01.2.3", true},
      {"1.2", false},
      {"1.2.3+build", false},
      {"1.2.3-", false},
      {"V1.2.3-" + Hex40, false},
      {"v1.2.3", false},
      {"0123456789ABCDEF0123456789ABCDEF01234567", false},
      {"current", false},
      {"1.2.3\n", false},
      {"2.0.0-RC", false},  // named by "current" in other letter case: folding keeps more
      {"0.9.0", false},     // named by "previous"
  };
  for (const auto& c : cases) MakeVersion(Path("app/main/" + c.name));
  WriteFile(Path("app/main/3.0.0"), "a file is never a version");
  MakeVersion(Path("app/other/1.2.3"));  // a component that neither map names

  const VersionPruner pruner(root);
  pruner.Prune(Map({{"app/main", "app/main/2.0.0-rc"}}), Map({{"app/main", "app/main/0.9.0"}}), {});
  for (const auto& c : cases) {
    // A kept directory must still hold its payload, so the pruner neither emptied it nor deleted
    // part of it.
    EXPECT_EQ(PathExists(Path("app/main/" + c.name)), !c.deleted) << "[" << c.name << "]";
    if (!c.deleted) {
      EXPECT_EQ(ReadFile(Path("app/main/" + c.name + "/payload.txt")), "payload") << c.name;
    }
  }
  EXPECT_EQ(ReadFile(Path("app/main/3.0.0")), "a file is never a version");
  EXPECT_TRUE(PathExists(Path("app/other/1.2.3/payload.txt")));
}

// A component named only by the previous map is still pruned: audio keeps 3.0.0 and loses 2.0.0. A
// component named only by the current map stays even with no versions. A named component missing
// on disk (knowledge) causes no failure.
TEST_F(PrunerTest, KeepsThePreviousVersionsAndPrunesComponentsOnlyThePreviousMapNames) {
  for (const char* version :
       {"app/main/1.0.0", "app/main/2.0.0", "app/main/0.5.0", "audio/3.0.0", "audio/2.0.0"}) {
    MakeVersion(Path(version));
  }
  MakeDirectories(Path("models/whisper"));  // a component directory with no versions

  VersionPruner(root).Prune(
      Map({{"app/main", "app/main/2.0.0"}, {"models/whisper", "models/whisper/1.0.0"}}),
      Map({{"app/main", "app/main/1.0.0"},
           {"audio", "audio/3.0.0"},
           {"knowledge", "knowledge/1.0.0"}}),
      {});

  EXPECT_EQ(ListTree(root), (std::vector<std::string>{
                                "app",
                                "app/main",
                                "app/main/1.0.0",
                                "app/main/1.0.0/payload.txt",
                                "app/main/1.0.0/resources",
                                "app/main/1.0.0/resources/app",
                                "app/main/1.0.0/resources/app/index.js",
                                "app/main/2.0.0",
                                "app/main/2.0.0/payload.txt",
                                "app/main/2.0.0/resources",
                                "app/main/2.0.0/resources/app",
                                "app/main/2.0.0/resources/app/index.js",
                                "audio",
                                "audio/3.0.0",
                                "audio/3.0.0/payload.txt",
                                "audio/3.0.0/resources",
                                "audio/3.0.0/resources/app",
                                "audio/3.0.0/resources/app/index.js",
                                "models",
                                "models/whisper",
                            }));
}

// A live path protects the version directory that contains it, matched segment by segment. The
// directory itself (with or without a trailing slash), a file below it, a path that needs
// normalising and other letter case all keep it. A sibling whose name merely starts with the
// version, the component directory and a relative path do not.
TEST_F(PrunerTest, ALivePathProtectsOnlyTheDirectoryItLiesIn) {
  const std::string cwd = std::filesystem::current_path().string();
  const auto relativeToCwd = [&](const std::string& path) {
    return std::filesystem::path(path).lexically_relative(cwd).string();
  };
  struct Case {
    std::string version;
    std::string livePath;
    bool kept;
  } cases[] = {
      {"1.0.1", Path("app/main/1.0.1/electron.exe"), true},
      {"1.0.2", Path("app/main/1.0.2"), true},
      {"1.0.3", Path("app/main/1.0.3/"), true},
      {"1.0.4", Path("APP/Main/1.0.4/electron.exe"), true},  // folding only keeps more
      {"1.0.5", Path("app/main/x/../1.0.5/electron.exe"), true},
      {"1.0.6", Path("app/main/1.0.6/electron.exe (deleted)"), true},
      {"1.0.7", Path("app/main/1.0.7-b/electron.exe"), false},
      {"1.0.8", Path("app/main/1.0.8electron.exe"), false},
      {"1.0.9", Path("app/main"), false},
      // Would name the directory if it were taken against the working directory.
      {"1.0.10", relativeToCwd(Path("app/main/1.0.10/electron.exe")), false},
  };
  LiveProcessPathSet live;
  for (const auto& c : cases) {
    MakeVersion(Path("app/main/" + c.version));
    live.insert(c.livePath);
  }
  // Guards the last row: the relative path must not be fully qualified, or that row would not test
  // what it claims.
  ASSERT_FALSE(Vorn::Platform::FileSystem::IsPathFullyQualified(cases[9].livePath));

  // Both maps name 9.0.0, which does not exist, so only live paths can keep any of these
  // directories.
  VersionPruner(root).Prune(Map({{"app/main", "app/main/9.0.0"}}),
                            Map({{"app/main", "app/main/9.0.0"}}), live);
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(Path("app/main/" + c.version)), c.kept)
        << c.version << " with the live path " << c.livePath;
  }
}

// Each case runs a real process from runtime/electron/2.0.0 and expects 2.0.0 to be kept, 1.0.0 to
// be kept because the maps name it, and 3.0.0 to be deleted. In the second case the install root
// is reached through a symbolic link, but the kernel reports the real path, so the match has to
// hold across the link.
TEST_F(PrunerTest, ARunningExecutableProtectsItsVersionDirectoryAlsoUnderALinkedInstallRoot) {
  struct Case {
    std::string name;
    std::string installRoot;  // relative to the temporary directory
  } cases[] = {
      {"plain install root", "real/plain"},
      {"install root below a linked directory", "linked/below-link"},
  };
  MakeDirectories(temp / "real");
  MakeSymlink(temp / "real", temp / "linked");
  for (const auto& c : cases) {
    const std::string installRoot = temp / c.installRoot;
    const std::string electron = installRoot + "/runtime/electron/";
    MakeVersion(electron + "1.0.0");
    MakeVersion(electron + "3.0.0");
    RunningFakeApplication running(electron + "2.0.0/electron.exe", temp / "app",
                                   temp / ("record-" + std::to_string(&c - cases)));
    ASSERT_TRUE(running.Started()) << c.name;
    const LiveProcessPathSet live = CaptureLivePaths();
    // The kernel names the executable through the real directory only.
    ASSERT_TRUE(live.contains(
        *Vorn::Platform::FileSystem::ResolveForComparison(electron + "2.0.0/electron.exe")))
        << c.name;
    // For the linked root, no live path is spelled through the link, so a literal prefix match
    // against the install root could not find the running executable.
    if (c.installRoot.starts_with("linked")) {
      for (const auto& path : live) EXPECT_FALSE(path.starts_with(installRoot)) << path;
    }

    const ComponentMap map{installRoot,
                           ComponentDictionary({{"runtime/electron", "runtime/electron/1.0.0"}})};
    VersionPruner(installRoot).Prune(map, map, live);
    EXPECT_TRUE(PathExists(electron + "1.0.0/payload.txt")) << c.name;
    EXPECT_TRUE(PathExists(electron + "2.0.0/electron.exe")) << c.name;
    EXPECT_FALSE(PathExists(electron + "3.0.0")) << c.name;
  }
}

// A symbolic link at a version-named entry is neither deleted nor followed, whether or not its
// target exists. The tree outside the root stays whole, while the real unreferenced directory
// 7.7.7 is pruned.
TEST_F(PrunerTest, ALinkedVersionDirectoryIsKeptAndNotFollowed) {
  MakeVersion(Path("app/main/7.7.7"));
  MakeVersion(temp / "outside/9.9.9");
  MakeSymlink(temp / "outside/9.9.9", Path("app/main/9.9.9"));
  MakeSymlink(temp / "missing", Path("app/main/8.8.8"));

  VersionPruner(root).Prune(Map({{"app/main", "app/main/1.0.0"}}),
                            Map({{"app/main", "app/main/1.0.0"}}), {});
  EXPECT_TRUE(std::filesystem::is_symlink(Path("app/main/9.9.9")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("app/main/8.8.8")));
  EXPECT_EQ(ListTree(temp / "outside"),
            (std::vector<std::string>{"9.9.9", "9.9.9/payload.txt", "9.9.9/resources",
                                      "9.9.9/resources/app", "9.9.9/resources/app/index.js"}));
  EXPECT_FALSE(PathExists(Path("app/main/7.7.7")));
}

// A link deeper inside a candidate makes Prune throw before it deletes anything in that candidate.
// The tree and the link's target stay unchanged.
TEST_F(PrunerTest, ALinkInsideACandidateStopsThePruningBeforeThatTreeIsTouched) {
  MakeVersion(temp / "outside");
  MakeVersion(Path("app/main/7.7.7"));
  MakeSymlink(temp / "outside", Path("app/main/7.7.7/resources/linked"));
  const auto before = ListTree(Path("app/main/7.7.7"));

  EXPECT_EQ(FailureOf([&] {
              VersionPruner(root).Prune(Map({{"app/main", "app/main/1.0.0"}}),
                                        Map({{"app/main", "app/main/1.0.0"}}), {});
            }),
            "InvalidDataException: Updater cleanup cannot cross reparse points.");
  EXPECT_EQ(ListTree(Path("app/main/7.7.7")), before);
  EXPECT_EQ(ReadFile(temp / "outside/payload.txt"), "payload");
}

// Every case must throw with its own message and leave both the knowledge version and the tree
// behind the linked app directory in place.
TEST_F(PrunerTest, RefusesForeignMapsAndUnsafeRootsBeforeDeletingAnything) {
  const std::string foreign =
      "InvalidDataException: The component map belongs to another install root.";
  const ComponentMap good = Map({{"knowledge", "knowledge/1.0.0"}});
  struct Case {
    std::string name;
    ComponentMap current;
    ComponentMap previous;
    std::string failure;
  } cases[] = {
      {"current of another root", ComponentMap{temp / "other", good.Components}, good, foreign},
      {"previous of another root", good, ComponentMap{temp / "other", good.Components}, foreign},
      // Exact: on a case-sensitive file system this is another tree.
      {"root in other letter case", ComponentMap{temp / "Install", good.Components}, good, foreign},
      {"unsafe root", Map({{"knowledge", "knowledge/../x"}}), good,
       "InvalidDataException: The update path contains an unsafe segment."},
      {"protected root", Map({{"settings", "settings/1.0.0"}}), good,
       "InvalidDataException: The component root overlaps protected user data."},
      {"linked component directory", Map({{"app/main", "app/main/1.0.0"}}), good,
       "InvalidDataException: Update paths cannot cross reparse points."},
  };
  MakeVersion(temp / "elsewhere/main/0.1.0");
  // The app component directory is itself a link, which the linked component directory case must
  // refuse.
  MakeSymlink(temp / "elsewhere", Path("app"));
  MakeVersion(Path("knowledge/0.1.0"));
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] { VersionPruner(root).Prune(c.current, c.previous, {}); }), c.failure)
        << c.name;
    EXPECT_TRUE(PathExists(Path("knowledge/0.1.0/payload.txt"))) << c.name;
    EXPECT_TRUE(PathExists(temp / "elsewhere/main/0.1.0/payload.txt")) << c.name;
  }
  // A same root written differently is the same root.
  VersionPruner(root + "/.").Prune(ComponentMap{temp / "x/../install", good.Components}, good, {});
  // Only this accepted call removes knowledge/0.1.0, since the good map names 1.0.0 instead.
  EXPECT_FALSE(PathExists(Path("knowledge/0.1.0")));
}

// A blank root, including one of only whitespace, is refused with the parameter named. A valid
// root is normalised lexically: the '..' segment is dropped and the trailing slash is kept.
TEST(VersionPruner, RequiresAnInstallRoot) {
  for (const std::string blank : {"", " ", "\t\n"}) {
    try {
      VersionPruner pruner(blank);
      ADD_FAILURE() << "accepted [" << blank << "]";
    } catch (const Vorn::Platform::ArgumentException& e) {
      EXPECT_EQ(e.BareMessage(), "The install root is required.");
      EXPECT_EQ(e.ParamName(), "installRoot");
    }
  }
  EXPECT_EQ(VersionPruner("/a/b/../c/").InstallRoot(), "/a/c/");
}
