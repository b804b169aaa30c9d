/*
 * Tests UpdatePlanner::Create, which compares a ReleaseManifest with an InstallState and returns
 * an UpdatePlan. The plan lists the components whose version changes, each with its release files
 * and the old paths to remove, plus the downloads needed and their total bytes. When an installed
 * component already at the release's version does not match the release's file list, Create throws
 * ComponentRepairRequiredException instead of planning. Release and Installed build both sides
 * from compact rows, and Describe flattens each planned component into one text so a case can list
 * its expected plan. Further tests cover file order, download sources, the exception's code and
 * text, installed paths that clash by case, byte overflow and ToString.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Planning/ComponentRepairRequiredException.h"
#include "Vorn.Update.Core/Planning/UpdatePlanner.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::ArgumentException;
using Vorn::Platform::IOException;
using Vorn::Platform::OverflowException;

namespace {

// A SHA-256 text made of one repeated digit, so that a case reads as which contents match.
std::string H(char digit) { return std::string(64, digit); }

// One row of a manifest or an install state. The size defaults to 10 bytes when a case leaves it
// out.
struct File {
  std::string component;
  std::string path;
  std::string sha256;
  std::int64_t size = 10;
};

using Versions = std::vector<std::pair<std::string, std::string>>;

// Header fields are fixed, so every plan reports product version 2.0.0. Each file's Url uses the
// hash's first two characters as a folder; for example, H('c') gives "files/sha256/cc/" followed
// by the 64-character hash.
ReleaseManifest Release(const Versions& components, const std::vector<File>& files) {
  ReleaseManifest manifest;
  manifest.SchemaVersion = 1;
  manifest.ProductVersion = "2.0.0";
  manifest.Channel = "stable";
  manifest.MinimumLauncherVersion = "1.0.0";
  for (const auto& [name, version] : components) {
    EXPECT_TRUE(manifest.Components.TryAdd(name, version)) << name;
  }
  for (const auto& file : files) {
    manifest.Files.push_back(
        ReleaseFile{.Path = file.path,
                    .Component = file.component,
                    .Size = file.size,
                    .Sha256 = file.sha256,
                    .Url = "files/sha256/" + file.sha256.substr(0, 2) + "/" + file.sha256});
  }
  return manifest;
}

// The install side always reports product version 1.0.0, with zeroed write times that planning is
// not expected to read.
InstallState Installed(const Versions& components, const std::vector<File>& files) {
  InstallState state;
  state.ProductVersion = "1.0.0";
  for (const auto& [name, version] : components) {
    EXPECT_TRUE(state.Components.TryAdd(name, version)) << name;
  }
  for (const auto& file : files) {
    state.Files.push_back(InstalledFile{.Path = file.path,
                                        .Component = file.component,
                                        .Size = file.size,
                                        .Sha256 = file.sha256,
                                        .LastWriteTimeUtc = {}});
  }
  return state;
}

// "name version" followed by the removed paths, one text per planned component.
std::string Describe(const PlannedComponent& component) {
  // For example, "app/main 1.3.0 -app/main/1.2.0/a.js" means version 1.3.0 is planned and the old
  // a.js is removed.
  std::string text = component.Name + " " + component.Version;
  for (const auto& path : component.RemovedPaths) text += " -" + path;
  return text;
}

}  // namespace

TEST(UpdatePlanner, DecidesEachComponentAndItsDownloads) {
  struct Case {
    const char* name;
    Versions release;
    std::vector<File> releaseFiles;
    Versions installed;
    std::vector<File> installedFiles;
    // Empty unless the plan must fail with the repair-required failure.
    std::string repairMessage;
    std::vector<std::string> planned;
    std::vector<std::string> downloads;
    std::int64_t downloadBytes = 0;
  };
  // Expected message for the cases where app/main at 1.2.0 no longer matches its release files.
  const std::string repairMain =
      "The active 'app/main' component version '1.2.0' is incomplete or modified and requires "
      "repair.";
  // In the repair-order case all three components are broken, and "Zeta" is named because 'Z'
  // (0x5A) sorts before 'a' and 'r'. In the shared-content case, planning runs app/main before
  // runtime/electron, and app/main's files run A, b, z. Hash s is therefore first met at b, so the
  // downloads are A (2 bytes) and b (40 bytes), totalling 42.
  const Case cases[] = {
      {"identical release plans nothing",
       {{"app/main", "1.2.0"}, {"knowledge", "3.0.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}, {"knowledge", "knowledge/3.0.0/k", H('b')}},
       {{"app/main", "1.2.0"}, {"knowledge", "3.0.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}, {"knowledge", "knowledge/3.0.0/k", H('b')}},
       "",
       {},
       {}},
      {"same version with a surplus file needs repair although every release file matches",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}, {"app/main", "app/main/1.2.0/extra", H('e')}},
       repairMain,
       {},
       {}},
      {"same version with other content needs repair",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('f')}},
       repairMain,
       {},
       {}},
      {"same version with a missing file needs repair",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}, {"app/main", "app/main/1.2.0/b.js", H('b')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       repairMain,
       {},
       {}},
      {"same version whose directory was missing needs repair",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {},
       repairMain,
       {},
       {}},
      {"hashes compare with regard to case",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('A')}},
       repairMain,
       {},
       {}},
      {"repair is raised for the first broken component in ordinal name order",
       {{"runtime/electron", "33.2.1"}, {"app/main", "1.2.0"}, {"Zeta", "1.0.0"}},
       {{"runtime/electron", "runtime/electron/33.2.1/e", H('c')},
        {"app/main", "app/main/1.2.0/a.js", H('a')},
        {"Zeta", "Zeta/1.0.0/z", H('d')}},
       {{"runtime/electron", "33.2.1"}, {"app/main", "1.2.0"}, {"Zeta", "1.0.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('0')},
        {"runtime/electron", "runtime/electron/33.2.1/e", H('1')},
        {"Zeta", "Zeta/1.0.0/z", H('2')}},
       "The active 'Zeta' component version '1.0.0' is incomplete or modified and requires "
       "repair.",
       {},
       {}},
      {"the same hash with another size is intact",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a'), 100}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a'), 7}},
       "",
       {},
       {}},
      {"a path that differs only in letter case with the same hash is intact",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/app.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/App.js", H('a')}},
       "",
       {},
       {}},
      {"versions compare as text: 1.2.00 is another version",
       {{"app/main", "1.2.00"}},
       {{"app/main", "app/main/1.2.00/a.js", H('a')}},
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       "",
       {"app/main 1.2.00 -app/main/1.2.0/a.js"},
       {}},
      {"versions compare with regard to case",
       {{"app/main", "1.2.0-RC"}},
       {{"app/main", "app/main/1.2.0-RC/a.js", H('a')}},
       {{"app/main", "1.2.0-rc"}},
       {{"app/main", "app/main/1.2.0-rc/a.js", H('a')}},
       "",
       // The old path equals the new one without regard to case, so it is not removed.
       {"app/main 1.2.0-RC"},
       {}},
      {"installed files under a differently cased component name are the component's",
       {{"knowledge", "3.0.0"}},
       {{"knowledge", "knowledge/3.0.0/k", H('b')}},
       {{"Knowledge", "3.0.0"}},
       {{"Knowledge", "Knowledge/3.0.0/k", H('b')}},
       "",
       {},
       {}},
      {"a changed version under another letter case removes the old files",
       {{"knowledge", "3.1.0"}},
       {{"knowledge", "knowledge/3.1.0/k", H('c'), 5}},
       {{"Knowledge", "3.0.0"}},
       {{"Knowledge", "Knowledge/3.0.0/k", H('b')}, {"Knowledge", "Knowledge/3.0.0/B", H('d')}},
       "",
       {"knowledge 3.1.0 -Knowledge/3.0.0/B -Knowledge/3.0.0/k"},
       {"knowledge/3.1.0/k"},
       5},
      {"a new version whose content is all installed needs no download",
       {{"app/main", "1.3.0"}},
       {{"app/main", "app/main/1.3.0/a.js", H('a')},
        {"app/main", "app/main/1.3.0/copy-of-vendor", H('v')}},
       {{"app/main", "1.2.0"}, {"app/vendor", "1.0.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}, {"app/vendor", "app/vendor/1.0.0/v", H('v')}},
       "",
       {"app/main 1.3.0 -app/main/1.2.0/a.js"},
       {}},
      {"shared content is downloaded once, under the first path in planning order",
       {{"runtime/electron", "34.0.0"}, {"app/main", "2.0.0"}},
       {{"runtime/electron", "runtime/electron/34.0.0/lib", H('s'), 40},
        {"app/main", "app/main/2.0.0/z", H('s'), 40},
        {"app/main", "app/main/2.0.0/b", H('s'), 40},
        {"app/main", "app/main/2.0.0/A", H('u'), 2}},
       {},
       {},
       "",
       {"app/main 2.0.0", "runtime/electron 34.0.0"},
       {"app/main/2.0.0/A", "app/main/2.0.0/b"},
       42},
      {"components installed but absent from the release are ignored",
       {{"app/main", "1.2.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')}},
       {{"app/main", "1.2.0"}, {"models/old", "0.1.0"}},
       {{"app/main", "app/main/1.2.0/a.js", H('a')},
        {"models/old", "models/old/0.1.0/broken", H('9')}},
       "",
       {},
       {}},
      {"a component that is not installed keeps no removed paths",
       {{"audio", "1.0.0"}},
       {{"audio", "audio/1.0.0/x", H('x'), 3}, {"audio", "audio/1.0.0/y", H('y'), 4}},
       {},
       {},
       "",
       {"audio 1.0.0"},
       {"audio/1.0.0/x", "audio/1.0.0/y"},
       7},
      {"a component without release files is intact when nothing is installed for it",
       {{"launcher", "1.0.0"}},
       {},
       {{"launcher", "1.0.0"}},
       {},
       "",
       {},
       {}},
  };
  // Cases that expect repair only check the exception's message and then move on, since no plan
  // exists for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto remote = Release(c.release, c.releaseFiles);
    const auto local = Installed(c.installed, c.installedFiles);
    if (!c.repairMessage.empty()) {
      try {
        (void)UpdatePlanner::Create(remote, local);
        // Reaching this line means Create returned a plan where it should have thrown.
        ADD_FAILURE() << "no failure";
      } catch (const ComponentRepairRequiredException& e) {
        EXPECT_EQ(e.Message(), c.repairMessage);
      }
      continue;
    }
    // Product version comes from the release, never from the installed state.
    const UpdatePlan plan = UpdatePlanner::Create(remote, local);
    EXPECT_EQ(plan.ProductVersion, "2.0.0");
    std::vector<std::string> planned;
    for (const auto& component : plan.Components) planned.push_back(Describe(component));
    EXPECT_EQ(planned, c.planned);
    std::vector<std::string> downloads;
    for (const auto& download : plan.Downloads) downloads.push_back(download.Path);
    EXPECT_EQ(downloads, c.downloads);
    // The total counts each download once, so content shared by several paths adds its size a
    // single time.
    EXPECT_EQ(plan.DownloadBytes, c.downloadBytes);
  }
}

// Only files whose component name matches "app/main" exactly belong to it; the "App/Main" file is
// left out. The rest sort in byte order as B, a, b, and the downloads total 3 + 1 + 2 = 6 bytes.
TEST(UpdatePlanner, PlannedComponentCarriesItsReleaseFilesSortedAndDownloadsCarryTheirSource) {
  const auto remote =
      Release({{"app/main", "2.0.0"}}, {{"app/main", "app/main/2.0.0/b", H('b'), 2},
                                        {"App/Main", "App/Main/9.9.9/other", H('o')},
                                        {"app/main", "app/main/2.0.0/B", H('c'), 3},
                                        {"app/main", "app/main/2.0.0/a", H('a'), 1}});
  // A component's release files are those whose component name matches exactly.
  const UpdatePlan plan = UpdatePlanner::Create(remote, Installed({}, {}));
  ASSERT_EQ(plan.Components.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& file : plan.Components[0].Files) paths.push_back(file.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"app/main/2.0.0/B", "app/main/2.0.0/a", "app/main/2.0.0/b"}));
  // Files[1] is "app/main/2.0.0/a", which must equal the manifest's fourth file in every field.
  EXPECT_EQ(plan.Components[0].Files[1], remote.Files[3]);
  ASSERT_EQ(plan.Downloads.size(), 3u);
  // Downloads follow the sorted file order, so the first one is B, carrying its size, hash and Url
  // from the release file.
  EXPECT_EQ(plan.Downloads[0], (PlannedDownload{.Path = "app/main/2.0.0/B",
                                                .Size = 3,
                                                .Sha256 = H('c'),
                                                .Url = "files/sha256/cc/" + H('c')}));
  EXPECT_EQ(plan.DownloadBytes, 6);
}

TEST(UpdatePlanner, RepairRequiredIsAnIOFailureWithItsOwnCode) {
  // Constructed from the component name and version, which the message text quotes back.
  const ComponentRepairRequiredException failure("knowledge", "3.0.0");
  // Binding as IOException shows that the repair failure can be caught as an I/O failure while
  // still reporting its own code.
  const IOException& asIo = failure;
  EXPECT_EQ(asIo.Code(), "ComponentRepairRequiredException");
  EXPECT_STREQ(asIo.what(),
               "The active 'knowledge' component version '3.0.0' is incomplete or modified and "
               "requires repair.");
}

// x and X differ only in case, and so does their component name. Create must refuse such an
// install state with ArgumentException rather than plan from it.
TEST(UpdatePlanner, InstalledPathsEqualWithoutRegardToCaseAreAnArgumentError) {
  const auto remote = Release({{"app/main", "2.0.0"}}, {{"app/main", "app/main/2.0.0/a", H('a')}});
  const auto local = Installed({{"app/main", "1.0.0"}}, {{"app/main", "app/main/1.0.0/x", H('1')},
                                                         {"APP/main", "app/main/1.0.0/X", H('2')}});
  EXPECT_THROW((void)UpdatePlanner::Create(remote, local), ArgumentException);
}

TEST(UpdatePlanner, DownloadBytesThatOverflowFail) {
  // The largest 64-bit size plus 1 more byte cannot be summed, so Create must throw
  // OverflowException instead of wrapping the total.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const auto remote =
      Release({{"a", "1"}}, {{"a", "a/1/x", H('1'), max}, {"a", "a/1/y", H('2'), 1}});
  EXPECT_THROW((void)UpdatePlanner::Create(remote, Installed({}, {})), OverflowException);
}

// ToString prints the name and version as they are, but shows each list only by its element type
// with "[]", never its elements. A default component prints empty name and version fields.
TEST(PlannedComponent, PrintsItsNameAndVersionAndNamesItsListsWithoutTheirElements) {
  const PlannedComponent component{.Name = "app/main",
                                   .Version = "1.4.0",
                                   .Files = {ReleaseFile{.Path = "app/main/1.4.0/a",
                                                         .Component = "app/main",
                                                         .Size = 1,
                                                         .Sha256 = H('a'),
                                                         .Url = "files/sha256/aa/" + H('a')}},
                                   .RemovedPaths = {"app/main/1.3.0/a"}};
  EXPECT_EQ(ToString(component),
            "PlannedComponent { Name = app/main, Version = 1.4.0, Files = ReleaseFile[], "
            "RemovedPaths = string[] }");
  EXPECT_EQ(ToString(PlannedComponent{}),
            "PlannedComponent { Name = , Version = , Files = ReleaseFile[], RemovedPaths = "
            "string[] }");
}
