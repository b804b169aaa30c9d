/*
 * Tests ComponentAssembler, which stages a planned component's files into a per-transaction
 * staging root. Each file is taken from its downloaded blob, found by SHA-256, or failing that
 * from a file with the same content in the currently installed component versions. The tests also
 * cover the checks that a component root matches its planned files. The fixture creates a
 * transaction in an UpdateLayout under a temporary directory, with helpers to install files, place
 * downloads and describe the current component map. Results are observed through the staged tree,
 * failure strings, the Crypto::BytesHashed counter, inotify open events and MutationRecorder's log
 * of file-system changes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Support/Bytes.h"
#include "Support/ComponentRoots.h"
#include "Support/Failure.h"
#include "Support/FileSystemObservers.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Assembly/ComponentAssembler.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;
namespace FileSystem = Vorn::Platform::FileSystem;
using Vorn::Platform::CancellationSource;

namespace {

// Failures are compared as "Type: message" strings, so each expected invalid-data failure carries
// this prefix.
std::string Invalid(const std::string& message) { return "InvalidDataException: " + message; }

// The messages used by several tests are kept here so that they are spelt the same everywhere.
const std::string SourceReparse =
    Invalid("Installed component sources cannot cross reparse points.");
const std::string ValidationReparse = Invalid("Component validation cannot cross reparse points.");
const std::string StagedIncomplete =
    Invalid("The staged component is incomplete or contains unexpected files.");
const std::string RootIncomplete =
    Invalid("The component is incomplete or contains unexpected files.");
const std::string OutsideVersion =
    Invalid("A target file is outside its planned component version.");

// The file's path is name/version/relative, and its size and hash come from the content.
// File("app/main", "2.0.0", "a.txt", "fresh") gets the path "app/main/2.0.0/a.txt" and a URL under
// files/sha256/ followed by the first two hash characters and then the full hash.
ReleaseFile File(const std::string& name, const std::string& version, const std::string& relative,
                 const std::string& content) {
  const std::string hash = Sha256Of(content);
  return ReleaseFile{
      .Path = name + "/" + version + "/" + relative,
      .Component = name,
      .Size = static_cast<std::int64_t>(content.size()),
      .Sha256 = hash,
      .Url = "files/sha256/" + hash.substr(0, 2) + "/" + hash,
  };
}

// Every entry below `root` as a relative path, directories marked with a trailing '/'.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // root.size() + 1 drops the root and its separator, so "<root>/a/b" becomes "a/b".
    std::string relative = entry.path().string().substr(root.size() + 1);
    // A symlink to a directory gets no trailing slash, so a link planted in a tree stays
    // distinguishable from a real directory.
    if (entry.is_directory() && !entry.is_symlink()) relative += '/';
    entries.insert(relative);
  }
  return entries;
}

// Opens of files inside one directory, as inotify reports them.
class OpenWatch {
 public:
  // Non-blocking, so SawOpen answers at once instead of waiting for an event. An inotify watch is
  // not recursive, so only opens in this one directory are reported.
  explicit OpenWatch(const std::string& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, directory.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // A non-blocking read with no queued event fails with -1, so only a queued open event yields
  // true; the read also consumes the events it returns.
  bool SawOpen() const {
    char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

class ComponentAssemblerTest : public ::testing::Test {
 protected:
  // Every helper and assembler in a test uses this one transaction, so all download and staging
  // paths share it.
  const TransactionId id_ = TxId("tx-1");

  // Runs before each test, so the transaction's directories exist before any download is written
  // or any assembly starts.
  void SetUp() override { layout_.CreateTransaction(id_); }

  // A file under the install root, with its directories.
  std::string Install(const std::string& relative, const std::string& content) const {
    const std::string path = root_ + "/" + relative;
    MakeDirectories(FileSystem::GetDirectoryName(path));
    WriteFile(path, content);
    return path;
  }

  std::string Download(const std::string& content) const {
    // The download path is keyed by the content's hash, which is how the assembler finds a blob
    // for a planned file.
    const std::string path = layout_.GetDownloadPath(id_, Sha256Of(content));
    WriteFile(path, content);
    return path;
  }

  ComponentMap Current(std::vector<std::pair<std::string, std::string>> entries) const {
    ComponentMap map;
    map.InstallRoot = root_;
    // Each entry maps a component name to its version directory relative to the install root, e.g.
    // "app/main" to "app/main/1.0.0".
    for (auto& [name, root] : entries) map.Components.Set(std::move(name), std::move(root));
    return map;
  }

  ComponentAssembler Assembler(const ComponentMap& current) const {
    return ComponentAssembler(layout_, id_, current);
  }
  ComponentAssembler Assembler() const { return Assembler(Current({})); }

  std::string Staged(const PlannedComponent& component) const {
    return layout_.GetStagedComponentRoot(id_, RootOf(component.Name, component.Version));
  }

  TempDirectory temp_;
  // Members are initialised in declaration order, so temp_ has to come before root_, and root_
  // before layout_, which is built from both.
  std::string root_ = temp_ / "install";
  UpdateLayout layout_{root_, temp_ / "user-data"};
};

UpdatePlan PlanOf(std::vector<PlannedComponent> components) {
  UpdatePlan plan;
  plan.ProductVersion = "2.0.0";
  plan.Components = std::move(components);
  return plan;
}

PlannedComponent Component(std::string name, std::string version, std::vector<ReleaseFile> files) {
  // The fourth member of PlannedComponent is left empty in every component built here.
  return PlannedComponent{std::move(name), std::move(version), std::move(files), {}};
}

}  // namespace

TEST_F(ComponentAssemblerTest, StagesEveryFileFromItsDownloadOrAnInstalledCopy) {
  // The installed copy lies under another relative path than the planned lib/moved.js, so an
  // installed file is matched by content, not by path.
  Install("app/main/1.0.0/lib/old.js", "kept content");
  Install("runtime/electron/33.0.0/shared.bin", "from another component");
  // One download serves both planned files with this content.
  Download("fresh");
  const auto component = Component("app/main", "2.0.0",
                                   {
                                       File("app/main", "2.0.0", "a.txt", "fresh"),
                                       File("app/main", "2.0.0", "copy/of/a.txt", "fresh"),
                                       File("app/main", "2.0.0", "lib/moved.js", "kept content"),
                                       File("app/main", "2.0.0", "x.bin", "from another component"),
                                       File("app/main", "2.0.0", "empty", ""),
                                   });
  // The empty content has no download and no installed copy yet.
  Install("app/main/1.0.0/nothing", "");
  // x.bin can only come from runtime/electron, so every component in the map is searched, not only
  // the one being staged.
  auto assembler = Assembler(
      Current({{"app/main", "app/main/1.0.0"}, {"runtime/electron", "runtime/electron/33.0.0"}}));

  assembler.AssembleAsync(component, PlanOf({component}));

  const std::string staged = Staged(component);
  // Shows the layout of a staged root: install root, update/staging, the transaction id,
  // components, then the name and version.
  EXPECT_EQ(staged, root_ + "/update/staging/tx-1/components/app/main/2.0.0");
  EXPECT_EQ(Tree(staged), (std::set<std::string>{"a.txt", "copy/", "copy/of/", "copy/of/a.txt",
                                                 "empty", "lib/", "lib/moved.js", "x.bin"}));
  EXPECT_EQ(ReadFile(staged + "/a.txt"), "fresh");
  EXPECT_EQ(ReadFile(staged + "/copy/of/a.txt"), "fresh");
  EXPECT_EQ(ReadFile(staged + "/lib/moved.js"), "kept content");
  EXPECT_EQ(ReadFile(staged + "/x.bin"), "from another component");
  EXPECT_EQ(ReadFile(staged + "/empty"), "");
  // The sources are only read.
  EXPECT_EQ(ReadFile(root_ + "/app/main/1.0.0/lib/old.js"), "kept content");
  // Staging only reads the download; it stays in place for any other file that needs the same
  // content.
  EXPECT_TRUE(PathExists(layout_.GetDownloadPath(id_, Sha256Of("fresh"))));
  // A root built by the assembler must pass the same validation an installed root goes through;
  // any failure would throw here.
  ComponentAssembler::ValidateComponentRoot(component, staged);
}

TEST_F(ComponentAssemblerTest, PrefersADownloadOverAnInstalledCopy) {
  Install("app/main/1.0.0/a.txt", "same");
  const auto current = Current({{"app/main", "app/main/1.0.0"}});
  const auto withDownload =
      Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a.txt", "same")});
  const auto withoutDownload =
      Component("knowledge", "2.0.0", {File("knowledge", "2.0.0", "k", "same")});
  const auto plan = PlanOf({withDownload, withoutDownload});
  const std::string download = Download("same");

  {
    // The watch covers only the installed version directory and is destroyed before the download
    // is deleted.
    OpenWatch watch(root_ + "/app/main/1.0.0");
    auto assembler = Assembler(current);
    assembler.AssembleAsync(withDownload, plan);
    EXPECT_FALSE(watch.SawOpen()) << "an installed file was read although a download was there";
  }
  // The same content without a download does come from the installed copy, so the silence
  // above means something.
  FileSystem::DeleteFile(download);
  OpenWatch watch(root_ + "/app/main/1.0.0");
  auto assembler = Assembler(current);
  assembler.AssembleAsync(withoutDownload, plan);
  EXPECT_TRUE(watch.SawOpen());
  EXPECT_EQ(ReadFile(Staged(withoutDownload) + "/k"), "same");
}

// A download that is present but corrupt must fail the assembly even though a good installed copy
// exists. Same-length wrong content fails on the SHA-256, while a longer or empty blob fails on
// the size.
TEST_F(ComponentAssemblerTest, ACorruptDownloadFailsEvenWhenAGoodInstalledCopyExists) {
  struct Case {
    std::string downloaded;
    std::string failure;
  } cases[] = {
      {"gooD", Invalid("'app/main/2.0.0/a.txt' has an invalid SHA-256.")},
      {"good!", Invalid("'app/main/2.0.0/a.txt' has an invalid size.")},
      {"", Invalid("'app/main/2.0.0/a.txt' has an invalid size.")},
  };
  Install("app/main/1.0.0/a.txt", "good");
  Install("app/main/1.0.0/b.txt", "other");
  const auto current = Current({{"app/main", "app/main/1.0.0"}});
  // earlier is assembled first in each round, so the round can check that another component's
  // staged root survives the failure.
  const auto earlier = Component("app/audio", "1.0.0", {File("app/audio", "1.0.0", "x", "good")});
  // The first file is staged before the corrupt download is met.
  const auto component = Component(
      "app/main", "2.0.0",
      {File("app/main", "2.0.0", "0-first", "other"), File("app/main", "2.0.0", "a.txt", "good")});
  const auto plan = PlanOf({earlier, component});
  const std::string download = layout_.GetDownloadPath(id_, Sha256Of("good"));
  for (const auto& c : cases) {
    auto assembler = Assembler(current);
    assembler.AssembleAsync(earlier, plan);
    // The corrupt blob is written after earlier is staged, since earlier needs the same content
    // and would otherwise read the bad blob.
    WriteFile(download, c.downloaded);

    EXPECT_EQ(FailureOf([&] { assembler.AssembleAsync(component, plan); }), c.failure)
        << c.downloaded;
    // The failed component's staged root must be removed, even though its first file had already
    // been staged.
    EXPECT_FALSE(PathExists(Staged(component))) << c.downloaded;
    // What an earlier assembly staged stays; the transaction's own failure path removes it.
    EXPECT_EQ(ReadFile(Staged(earlier) + "/x"), "good") << c.downloaded;
    // The blob is removed so the next case starts without a download for this content.
    FileSystem::DeleteFile(download);
  }
}

TEST_F(ComponentAssemblerTest, BuildsTheLocalIndexOnceAndOnlyWhenAFileHasNoDownload) {
  Install("app/main/1.0.0/a.txt", "installed a");
  Install("app/main/1.0.0/b.txt", "installed b");
  // Would fail any index build: an index is never built while every file has a download.
  MakeDirectories(root_ + "/knowledge/1.0.0");
  // The link makes any index build of knowledge/1.0.0 fail, so a success in the block below proves
  // no index was built.
  MakeSymlink("a.txt", root_ + "/knowledge/1.0.0/link");
  const auto current = Current({{"app/main", "app/main/1.0.0"}});
  const auto first =
      Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a", "installed a")});
  const auto second = Component("runtime/electron", "34.0.0",
                                {File("runtime/electron", "34.0.0", "b", "installed b")});
  const auto late =
      Component("knowledge", "2.0.0", {File("knowledge", "2.0.0", "c", "installed late")});
  const auto plan = PlanOf({first, second, late});

  {
    // This assembler's map contains only the linked version, and first has its download, so the
    // assembly must succeed without touching the installed tree.
    auto linked = Assembler(Current({{"knowledge", "knowledge/1.0.0"}}));
    Download("installed a");
    linked.AssembleAsync(first, plan);
    FileSystem::DeleteFile(layout_.GetDownloadPath(id_, Sha256Of("installed a")));
  }

  auto assembler = Assembler(current);
  // first has no download any more, so this call builds the local index of app/main/1.0.0.
  assembler.AssembleAsync(first, plan);
  // A file installed after the index was built is not seen, and the installed files are not
  // hashed again: the second assembly hashes only its own copy and the read-back of it.
  Install("app/main/1.0.0/late.txt", "installed late");
  const auto before = Vorn::Platform::Crypto::BytesHashed();
  assembler.AssembleAsync(second, plan);
  // Only 22 bytes are hashed: the 11 bytes of "installed b" once for the staged copy and once for
  // its read-back, with no rehash of the installed files.
  EXPECT_EQ(Vorn::Platform::Crypto::BytesHashed() - before, 2 * std::string("installed b").size());
  // late.txt was installed after the index was built, so the same assembler finds no source for
  // its content.
  EXPECT_EQ(FailureOf([&] { assembler.AssembleAsync(late, plan); }),
            Invalid("No verified source is available for 'knowledge/2.0.0/c'."));
  EXPECT_FALSE(PathExists(Staged(late)));

  // A new assembler indexes afresh.
  auto fresh = Assembler(current);
  fresh.AssembleAsync(late, plan);
  EXPECT_EQ(ReadFile(Staged(late) + "/c"), "installed late");
}

TEST_F(ComponentAssemblerTest, ALinkInsideAnInstalledVersionDirectoryFailsTheIndex) {
  struct Case {
    std::string name;
    std::function<void(const std::string& versionDirectory)> plant;
  } cases[] = {
      {"link to a file beside the source",
       [](const std::string& dir) { MakeSymlink("a.txt", dir + "/z-link.txt"); }},
      {"link to a directory inside the version",
       [](const std::string& dir) { MakeSymlink("sub", dir + "/linked-sub"); }},
      {"dangling link deep down",
       [](const std::string& dir) { MakeSymlink("/nowhere", dir + "/sub/deeper/gone"); }},
      {"link to a directory outside",
       [this](const std::string& dir) { MakeSymlink(temp_.Path(), dir + "/sub/out"); }},
  };
  const auto component =
      Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a", "content")});
  // The version directory is rebuilt for each case, so a link planted by one case cannot affect
  // the next.
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ + "/app");
    Install("app/main/1.0.0/a.txt", "content");
    Install("app/main/1.0.0/sub/deeper/x", "x");
    c.plant(root_ + "/app/main/1.0.0");
    auto assembler = Assembler(Current({{"app/main", "app/main/1.0.0"}}));
    // Any link inside the installed version fails the index as a whole, whether or not the file
    // being staged would have come through it.
    EXPECT_EQ(FailureOf([&] { assembler.AssembleAsync(component, PlanOf({component})); }),
              SourceReparse)
        << c.name;
    EXPECT_FALSE(PathExists(Staged(component))) << c.name;
    // A failed build leaves no index behind: the next need tries again and fails again.
    EXPECT_EQ(FailureOf([&] { assembler.AssembleAsync(component, PlanOf({component})); }),
              SourceReparse)
        << c.name;
  }
}

TEST_F(ComponentAssemblerTest, SkipsAMissingVersionDirectoryAndFailsWithoutAnySource) {
  Install("runtime/electron/33.0.0/e", "electron");
  // app/main/1.0.0 is in the map but was never installed, so the index skips it instead of
  // failing.
  const auto current =
      Current({{"app/main", "app/main/1.0.0"}, {"runtime/electron", "runtime/electron/33.0.0"}});
  const auto found = Component("app/main", "2.0.0", {File("app/main", "2.0.0", "e", "electron")});
  const auto missing = Component("app/ui", "2.0.0", {File("app/ui", "2.0.0", "dir/u", "unknown")});
  auto assembler = Assembler(current);
  // The file comes from runtime/electron's copy while the missing app/main directory is ignored.
  assembler.AssembleAsync(found, PlanOf({found, missing}));
  EXPECT_EQ(ReadFile(Staged(found) + "/e"), "electron");
  EXPECT_EQ(FailureOf([&] {
              assembler.AssembleAsync(missing, PlanOf({found, missing}));
            }),
            Invalid("No verified source is available for 'app/ui/2.0.0/dir/u'."));
  // The failed component leaves no staged root behind.
  EXPECT_FALSE(PathExists(Staged(missing)));
}

TEST_F(ComponentAssemblerTest, RebuildsAStaleStagedRoot) {
  Download("new a");
  const auto component =
      Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a.txt", "new a")});
  const std::string staged = Staged(component);
  // The leftover directory and file, together with a stale a.txt, must all be replaced, so the
  // staged tree ends up holding exactly the planned file.
  MakeDirectories(staged + "/left/over");
  WriteFile(staged + "/a.txt", "stale a");
  WriteFile(staged + "/left/over/extra", "extra");

  Assembler().AssembleAsync(component, PlanOf({component}));

  EXPECT_EQ(Tree(staged), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(ReadFile(staged + "/a.txt"), "new a");
}

TEST_F(ComponentAssemblerTest, AStagedRootThatIsALinkIsRefusedAndItsTargetKept) {
  Download("a");
  const auto component = Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a", "a")});
  const std::string elsewhere = temp_ / "elsewhere";
  MakeDirectories(elsewhere);
  WriteFile(elsewhere + "/keep", "keep");
  const std::string staged = root_ + "/update/staging/tx-1/components/app/main/2.0.0";
  MakeDirectories(FileSystem::GetDirectoryName(staged));
  // The staged root itself is a symlink to a directory outside; it must be refused, and nothing
  // may be deleted through it.
  MakeSymlink(elsewhere, staged);

  EXPECT_EQ(FailureOf([&] { Assembler().AssembleAsync(component, PlanOf({component})); }),
            Invalid("Update paths cannot cross reparse points."));
  EXPECT_EQ(ReadFile(elsewhere + "/keep"), "keep");
}

TEST_F(ComponentAssemblerTest, RefusesComponentsAndFilesOutsideThePlan) {
  Download("x");
  // good is the valid file; each variant below changes one field so that exactly one check fails.
  const auto good = File("app/main", "2.0.0", "x", "x");
  const auto planned = Component("app/main", "2.0.0", {good});
  const auto withFile = [&](ReleaseFile file) {
    return Component("app/main", "2.0.0", {std::move(file)});
  };
  auto otherComponent = good;
  otherComponent.Component = "app/ui";
  auto otherCase = good;
  otherCase.Component = "App/main";
  auto bareVersion = good;
  bareVersion.Path = "app/main/2.0.0/";
  auto otherVersion = good;
  otherVersion.Path = "app/main/2.0.1/x";
  auto caseOfPrefix = good;
  caseOfPrefix.Path = "app/Main/2.0.0/x";
  auto protectedName = good;
  protectedName.Path = "app/main/2.0.0/sub/vorn.env";
  auto climbing = good;
  // A ".." segment is refused, even though the path still starts with the version prefix.
  climbing.Path = "app/main/2.0.0/../x";

  struct Case {
    std::string name;
    PlannedComponent component;
    std::optional<UpdatePlan> plan;
    std::string failure;
  } cases[] = {
      {"another version in the plan", planned, PlanOf({Component("app/main", "2.0.1", {good})}),
       Invalid("The component is not part of this update plan.")},
      {"a name in another case", planned, PlanOf({Component("App/main", "2.0.0", {good})}),
       Invalid("The component is not part of this update plan.")},
      {"an empty plan", planned, PlanOf({}),
       Invalid("The component is not part of this update plan.")},
      {"a file of another component", withFile(otherComponent), {}, OutsideVersion},
      {"a component spelled in another case", withFile(otherCase), {}, OutsideVersion},
      {"a path ending after the version", withFile(bareVersion), {}, OutsideVersion},
      {"a path of another version", withFile(otherVersion), {}, OutsideVersion},
      {"a prefix in another case", withFile(caseOfPrefix), {}, OutsideVersion},
      {"a protected file name",
       withFile(protectedName),
       {},
       Invalid("The update path contains an unsafe segment.")},
      {"a climbing segment",
       withFile(climbing),
       {},
       Invalid("The update path contains an unsafe segment.")},
  };
  for (const auto& c : cases) {
    // Cases without a plan of their own use a plan holding just the component, so their failure
    // comes from the file checks alone.
    const UpdatePlan plan = c.plan.value_or(PlanOf({c.component}));
    auto assembler = Assembler();
    EXPECT_EQ(FailureOf([&] { assembler.AssembleAsync(c.component, plan); }), c.failure) << c.name;
    // Whichever check fails, no staged root may be left behind.
    EXPECT_FALSE(PathExists(Staged(planned))) << c.name;
  }
}

// The transaction id is validated before the assembler exists, and the map's install root is
// compared with the layout's. "." and ".." segments are resolved before the comparison, but letter
// case is not, so "INSTALL" is refused.
TEST_F(ComponentAssemblerTest, ConstructorChecksTheIdAndTheInstallRootExactly) {
  struct Case {
    std::string id;
    std::string installRoot;
    std::string failure;
  } cases[] = {
      {"bad id!", root_, Invalid("The update transaction ID is invalid.")},
      {"", root_, Invalid("The update transaction ID is invalid.")},
      {"tx-1", temp_ / "INSTALL",
       Invalid("The current component map belongs to another install root.")},
      {"tx-1", temp_ / "other",
       Invalid("The current component map belongs to another install root.")},
      {"tx-1", temp_ / "x/../install", ""},
      {"tx-1", temp_ / "./install", ""},
  };
  for (const auto& c : cases) {
    ComponentMap map;
    map.InstallRoot = c.installRoot;
    // The id is read where the engine meets it and reaches the assembler as a value.
    EXPECT_EQ(FailureOf([&] {
                const TransactionId id = UpdateLayout::ValidateTransactionId(c.id);
                // The constructor alone must raise the install-root failure; no assembly runs
                // here.
                ComponentAssembler(layout_, id, map);
              }),
              c.failure)
        << c.id << " | " << c.installRoot;
  }
}

// A file is staged as 0755 exactly when its content begins with the four-byte ELF mark or with
// "#!", and as 0644 otherwise. A three-byte prefix, empty content or a mark after a leading space
// is not enough.
TEST_F(ComponentAssemblerTest, MakesAFileExecutableExactlyWhenItStartsLikeAProgram) {
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       0755},
      {"elf-magic-only",
       std::string("\x7f"
                   "ELF",
                   4),
       0755},
      {"script", "#!/bin/sh\necho hi\n", 0755},
      {"bare-interpreter-mark", "#!", 0755},
      {"text", "hello", 0644},
      {"comment", "# not a script", 0644},
      {"short-elf",
       std::string("\x7f"
                   "EL",
                   3),
       0644},
      {"empty", "", 0644},
      {"late-mark", " #!/bin/sh", 0644},
  };
  std::vector<ReleaseFile> files;
  for (const auto& c : cases) {
    files.push_back(File("runtime/electron", "34.0.0", c.name, c.content));
    // Each case's content gets its own download, so every file is staged from a blob.
    Download(c.content);
  }
  const auto component = Component("runtime/electron", "34.0.0", files);

  // A restrictive umask must change neither mode.
  const mode_t previous = ::umask(0077);
  // The failure is captured rather than asserted inside the block, so the umask is restored before
  // any assertion can end the test.
  const std::string failure =
      FailureOf([&] { Assembler().AssembleAsync(component, PlanOf({component})); });
  ::umask(previous);
  ASSERT_EQ(failure, "");

  for (const auto& c : cases) {
    struct stat info {};
    // lstat reads the staged entry itself, and only the permission bits are compared.
    ASSERT_EQ(::lstat((Staged(component) + "/" + c.name).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
  }
}

TEST_F(ComponentAssemblerTest, EveryStagedFileAndDirectoryIsDurableBeforeItReturns) {
  Download("one");
  Download("two");
  const auto component = Component(
      "app/main", "2.0.0",
      {File("app/main", "2.0.0", "top", "one"), File("app/main", "2.0.0", "a/b/deep", "two")});
  std::string failure;
  std::vector<MutationRecorder::Call> log;
  {
    // The recorder collects the file-system mutations made during the assembly; its log is moved
    // out before it goes out of scope.
    MutationRecorder recorder;
    failure = FailureOf([&] { Assembler().AssembleAsync(component, PlanOf({component})); });
    log = std::move(recorder.seen);
  }
  ASSERT_EQ(failure, "");

  const std::string components = root_ + "/update/staging/tx-1/components";
  const std::string staged = Staged(component);
  // The last change to each entry comes before the sync that makes it durable.
  const auto lastIndex = [&log](FileSystem::Mutation mutation, const std::string& path) {
    int found = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].first == mutation && log[i].second == path) found = static_cast<int>(i);
    }
    return found;
  };
  for (const std::string& file : {staged + "/top", staged + "/a/b/deep"}) {
    const int sync = lastIndex(FileSystem::Mutation::Sync, file);
    EXPECT_GE(sync, 0) << file;
    // The file's last write must come before its last sync, or the sync would not cover that
    // write.
    EXPECT_GT(sync, lastIndex(FileSystem::Mutation::Write, file)) << file;
  }
  // Every directory from the deepest staged one up to components itself must be synced after each
  // entry was created or made in it, so new names are durable as well as contents.
  for (const std::string& directory : {staged + "/a/b", staged + "/a", staged,
                                       components + "/app/main", components + "/app", components}) {
    const int sync = lastIndex(FileSystem::Mutation::SyncDirectory, directory);
    EXPECT_GE(sync, 0) << directory;
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto& [mutation, path] = log[i];
      if ((mutation == FileSystem::Mutation::Create ||
           mutation == FileSystem::Mutation::MakeDirectory) &&
          FileSystem::GetDirectoryName(path) == directory) {
        EXPECT_LT(static_cast<int>(i), sync)
            << path << " is not covered by the sync of " << directory;
      }
    }
  }
}

TEST_F(ComponentAssemblerTest, CancellationDeletesTheStagedRoot) {
  Download("a");
  const auto component = Component("app/main", "2.0.0", {File("app/main", "2.0.0", "a", "a")});
  CancellationSource source;
  source.Cancel();
  // With a token cancelled before the call, assembly throws and leaves no staged root.
  EXPECT_THROW(Assembler().AssembleAsync(component, PlanOf({component}), source.Token()),
               Vorn::Platform::OperationCanceledException);
  EXPECT_FALSE(PathExists(Staged(component)));
}

TEST_F(ComponentAssemblerTest, ValidatesAVersionDirectoryAgainstThePlan) {
  const auto component = Component("app/main", "1.0.0",
                                   {File("app/main", "1.0.0", "a.txt", "alpha"),
                                    File("app/main", "1.0.0", "sub/b.txt", "beta")});
  const std::string outside = temp_ / "outside";
  MakeDirectories(outside + "/sub");
  WriteFile(outside + "/a.txt", "alpha");
  WriteFile(outside + "/sub/b.txt", "beta");

  using Plant = std::function<void(const std::string& dir)>;
  // write and remove build reusable changes that each case applies to a freshly built version
  // directory.
  const auto write = [](std::string relative, std::string content) -> Plant {
    return [=](const std::string& dir) {
      MakeDirectories(FileSystem::GetDirectoryName(dir + "/" + relative));
      WriteFile(dir + "/" + relative, content);
    };
  };
  const auto remove = [](std::string relative) -> Plant {
    return [=](const std::string& dir) { FileSystem::DeleteFile(dir + "/" + relative); };
  };
  struct Case {
    std::string name;
    Plant change;
    std::string failure;
  } cases[] = {
      {"a valid copy", [](const std::string&) {}, ""},
      {"an extra empty directory", [](const std::string& dir) { MakeDirectories(dir + "/e/f"); },
       ""},
      {"a name in another letter case",
       [](const std::string& dir) { std::filesystem::rename(dir + "/a.txt", dir + "/A.TXT"); }, ""},
      {"an extra file", write("sub/extra", ""), RootIncomplete},
      {"a missing file", remove("sub/b.txt"), RootIncomplete},
      {"a file moved to another directory",
       [](const std::string& dir) { std::filesystem::rename(dir + "/sub/b.txt", dir + "/b.txt"); },
       RootIncomplete},
      {"A.txt beside a.txt", write("A.txt", "alpha"),
       Invalid("The component contains duplicate paths.")},
      {"same length, other content", write("a.txt", "alphA"),
       Invalid("'app/main/1.0.0/a.txt' has an invalid SHA-256.")},
      {"one byte longer", write("sub/b.txt", "beta!"),
       Invalid("'app/main/1.0.0/sub/b.txt' has an invalid size.")},
      {"a link to a valid file",
       [=](const std::string& dir) {
         FileSystem::DeleteFile(dir + "/a.txt");
         MakeSymlink(outside + "/a.txt", dir + "/a.txt");
       },
       ValidationReparse},
      {"a linked subdirectory",
       [=](const std::string& dir) {
         std::filesystem::remove_all(dir + "/sub");
         MakeSymlink(outside + "/sub", dir + "/sub");
       },
       ValidationReparse},
      {"a dangling link beside the files",
       [](const std::string& dir) { MakeSymlink("/nowhere", dir + "/sub/gone"); },
       ValidationReparse},
      {"the root itself a link",
       [=](const std::string& dir) {
         std::filesystem::remove_all(dir);
         MakeSymlink(outside, dir);
       },
       ValidationReparse},
      {"a missing root", [](const std::string& dir) { std::filesystem::remove_all(dir); },
       Invalid("The component root is missing.")},
      {"a file at the root",
       [](const std::string& dir) {
         std::filesystem::remove_all(dir);
         WriteFile(dir, "x");
       },
       Invalid("The component root is missing.")},
  };
  const std::string dir = root_ + "/app/main/1.0.0";
  for (const auto& c : cases) {
    // Each case runs through both the synchronous and the asynchronous validation, on a tree
    // rebuilt from scratch each time, and both must give the same result.
    for (const bool async : {false, true}) {
      std::filesystem::remove_all(root_ + "/app");
      write("a.txt", "alpha")(dir);
      write("sub/b.txt", "beta")(dir);
      c.change(dir);
      EXPECT_EQ(FailureOf([&] {
                  if (async) {
                    ComponentAssembler::ValidateComponentRootAsync(component, dir);
                  } else {
                    ComponentAssembler::ValidateComponentRoot(component, dir);
                  }
                }),
                c.failure)
          << c.name << (async ? " (async)" : " (sync)");
    }
  }
}

TEST_F(ComponentAssemblerTest, ValidationRefusesAWrongSizeWithoutReadingIt) {
  const auto component =
      Component("app/main", "1.0.0", {File("app/main", "1.0.0", "big", "small")});
  const std::string dir = root_ + "/app/main/1.0.0";
  MakeDirectories(dir);
  // The 100 000-byte file is far larger than the planned 5 bytes of "small".
  WriteFile(dir + "/big", std::string(100'000, 'x'));
  for (const bool async : {false, true}) {
    const auto before = Vorn::Platform::Crypto::BytesHashed();
    EXPECT_EQ(FailureOf([&] {
                if (async) {
                  ComponentAssembler::ValidateComponentRootAsync(component, dir);
                } else {
                  ComponentAssembler::ValidateComponentRoot(component, dir);
                }
              }),
              Invalid("'app/main/1.0.0/big' has an invalid size."));
    // The size is checked before any hashing, so the hash counter must not move for either
    // validation.
    EXPECT_EQ(Vorn::Platform::Crypto::BytesHashed(), before) << async;
  }
}

TEST_F(ComponentAssemblerTest, AsynchronousValidationStopsWhenCancelled) {
  const auto component = Component("app/main", "1.0.0", {File("app/main", "1.0.0", "a", "a")});
  const std::string dir = root_ + "/app/main/1.0.0";
  MakeDirectories(dir);
  WriteFile(dir + "/a", "a");
  // The token is cancelled before the call, so asynchronous validation throws even though the root
  // is valid.
  CancellationSource source;
  source.Cancel();
  EXPECT_THROW(ComponentAssembler::ValidateComponentRootAsync(component, dir, source.Token()),
               Vorn::Platform::OperationCanceledException);
}
