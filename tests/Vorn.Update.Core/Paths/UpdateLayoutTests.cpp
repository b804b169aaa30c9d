/*
 * Tests UpdateLayout, which derives the update area, staging and transaction paths from an install
 * root. It validates transaction IDs and SHA-256 values before building any path, confines each
 * derived path strictly inside the directory that owns it, and creates and deletes staging trees
 * while refusing symbolic links on the way. Failures are compared as FailureOf text, with an empty
 * string meaning success. The link tests snapshot the whole temporary tree with Tree before an
 * operation and require it unchanged afterwards, so a refused operation must decide before it
 * touches anything. AttributeProvider hooks show that the checks go through the provider the
 * layout was given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "Support/ComponentRoots.h"
#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Support/TransactionIds.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;

namespace {

const std::string BadId = "InvalidDataException: The update transaction ID is invalid.";
const std::string BadHash = "InvalidDataException: The SHA-256 value is invalid.";
const std::string EscapesOwned = "InvalidDataException: The update path escapes its owned root.";
const std::string PathReparse = "InvalidDataException: Updater paths cannot cross reparse points.";
const std::string CleanupReparse =
    "InvalidDataException: Updater cleanup cannot cross reparse points.";
// Sixty-four lowercase hexadecimal characters, used both as a valid SHA-256 value and as a
// download file name.
const std::string Hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every entry below `root`, links listed but not followed.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> entries;
  // recursive_directory_iterator does not descend into linked directories by default, so a
  // snapshot lists each link but nothing behind it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Stripping the root prefix leaves paths relative to the root, so two snapshots of the same
    // root compare entry by entry.
    entries.insert(entry.path().string().substr(root.size()));
  }
  return entries;
}

}  // namespace

// The constructor checks the install root, then the user-data root, then the provider, and reports
// the first problem. The first case has both roots blank and still reports only the install root.
TEST(UpdateLayout, ConstructorChecksItsArgumentsInOrderAndNamesTheAreas) {
  struct Case {
    std::string install, userData;
    bool provider;
    std::string failure;
  } cases[] = {
      {" ", "", false,
       "ArgumentException: The install root is required. (Parameter 'installRoot')"},
      {"/i", "\t", false,
       "ArgumentException: The user-data root is required. (Parameter 'userDataRoot')"},
      {"/i", "/u", false,
       "ArgumentNullException: Value cannot be null. (Parameter 'getAttributes')"},
      {"/i", "/u", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] {
                UpdateLayout(c.install, c.userData,
                             c.provider ? DefaultAttributeProvider() : AttributeProvider());
              }),
              c.failure)
        << c.install << " | " << c.userData;
  }

  // Both roots are normalised lexically, so '.' and '..' segments and repeated separators
  // collapse. A trailing separator on the install root survives in InstallRoot, but the derived
  // paths are built without doubling it.
  const UpdateLayout layout("/srv/vorn/./install//", "/home/u/../u/data");
  EXPECT_EQ(layout.InstallRoot(), "/srv/vorn/install/");
  EXPECT_EQ(layout.UserDataRoot(), "/home/u/data");
  EXPECT_EQ(layout.UpdateAreaRoot(), "/srv/vorn/install/update");
  EXPECT_EQ(layout.StagingRoot(), "/srv/vorn/install/update/staging");
  EXPECT_EQ(layout.TransactionsRoot(), "/srv/vorn/install/update/transactions");
  // A journal is transactions/<id>.json, and a staged component lives at staging/<id>/components/
  // followed by the component root's text.
  EXPECT_EQ(layout.GetJournalPath(TxId("abc")), "/srv/vorn/install/update/transactions/abc.json");
  EXPECT_EQ(layout.GetStagedComponentRoot(TxId("abc"), RootOf("app/main", "1.2.3")),
            "/srv/vorn/install/update/staging/abc/components/app/main/1.2.3");
}

// ValidateTransactionId accepts 1 to 64 characters such as letters, digits, '-' and '_', and
// rejects 65 characters, empty or blank text, '.', '/', spaces, bytes outside ASCII and an absent
// value.
TEST(UpdateLayout, JudgesTransactionIdsAndHashesBeforeAnyPath) {
  const UpdateLayout layout("/i", "/u");
  struct Case {
    std::optional<std::string> id;
    std::string failure;
  } ids[] = {
      {std::string(64, 'a'), ""},
      {"Ab-_09", ""},
      {std::string(65, 'a'), BadId},
      {"", BadId},
      {" ", BadId},
      {"a.b", BadId},
      {"a/b", BadId},
      {"a b", BadId},
      {"..", BadId},
      {"caf\xC3\xA9", BadId},
      {std::nullopt, BadId},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(FailureOf([&] {
                UpdateLayout::ValidateTransactionId(c.id ? std::optional<std::string_view>(*c.id)
                                                         : std::nullopt);
              }),
              c.failure)
        << c.id.value_or("(absent)");
    // The same id passed through GetTransactionRoot fails identically, because validation happens
    // before any path is built.
    if (c.id) {
      EXPECT_EQ(
          FailureOf([&] { layout.GetTransactionRoot(UpdateLayout::ValidateTransactionId(*c.id)); }),
          c.failure)
          << *c.id;
    }
  }

  struct HashCase {
    std::string id, hash, failure;
  } hashes[] = {
      {"abc", Hash, ""},
      {"abc", std::string(Hash).replace(0, 1, "g"), BadHash},
      {"abc", Hash.substr(1), BadHash},
      {"a.b", Hash.substr(1), BadId},  // the id is judged where it is read, before any path
      {"a.b", Hash, BadId},
  };
  for (const auto& c : hashes) {
    EXPECT_EQ(FailureOf([&] {
                const TransactionId id = UpdateLayout::ValidateTransactionId(c.id);
                layout.GetDownloadPath(id, c.hash);
              }),
              c.failure)
        << c.id << " " << c.hash;
  }
  // An uppercase hash is accepted, and the download file is named with the lowercase form.
  std::string upper = Hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(layout.GetDownloadPath(TxId("abc"), upper), "/i/update/staging/abc/downloads/" + Hash);
}

// Both the component name and the version are judged as manifest paths. A version called user-data
// therefore overlaps protected data even though the joined root begins with app, and a version
// holding '/' is allowed when every part passes.
TEST(UpdateLayout, ComponentRootsFollowThePathRules) {
  const UpdateLayout layout("/i", "/u");
  struct Case {
    std::string name, version, id, failure;
  } cases[] = {
      {"app/main", "1.2.3", "abc", ""},
      {"app/main", "user-data", "abc",
       "InvalidDataException: The manifest path overlaps protected user data."},
      {"settings", "1.0.0", "abc",
       "InvalidDataException: The manifest path overlaps protected user data."},
      {"app/main", "1.0/2", "abc", ""},  // each part alone passes; the joined root too
      {"app/main", "con", "abc",
       "InvalidDataException: The update path contains an unsafe segment."},
      {"app\\main", "1", "abc", "InvalidDataException: The update path is not relative."},
      {"app\\main", "1", "a.b", BadId},  // the id is judged where it is read, before any path
      {"app/main", "1.2.3", "a.b", BadId},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] {
                const TransactionId id = UpdateLayout::ValidateTransactionId(c.id);
                layout.GetStagedComponentRoot(id, ComponentRoot::Of(c.name, c.version));
              }),
              c.failure)
        << c.name << " " << c.version << " " << c.id;
  }
  EXPECT_EQ(ComponentRoot::Of("runtime/electron", "30.0.1").Text(), "runtime/electron/30.0.1");
}

// EnsureChild normalises the child lexically before the strict check. /o/a/../t lands inside /o
// and passes, while /o/t/.. collapses to /o itself and fails, as the owner does not count as its
// own child.
TEST(UpdateLayout, ConfinesChildrenExactlyAndStrictly) {
  struct Case {
    std::string parent, child, failure;
  } cases[] = {
      {"/o", "/o/t", ""},
      {"/o/", "/o/t/", ""},
      {"/o", "/o/a/../t", ""},
      {"/o", "/o", EscapesOwned},
      {"/o", "/o/", EscapesOwned},
      {"/o", "/o/t/..", EscapesOwned},
      {"/o", "/other", EscapesOwned},
      {"/o/Vorn", "/o/vorn/t", EscapesOwned},
      {"/", "/t", EscapesOwned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] { UpdateLayout::EnsureChild(c.parent, c.child); }), c.failure)
        << c.parent << " / " << c.child;
  }
  EXPECT_EQ(UpdateLayout::ResolveChild("/o/", "a/b"), "/o/a/b");
  // Both a relative path climbing out with '..' and an absolute second argument end up outside the
  // owner and are refused.
  EXPECT_EQ(FailureOf([&] { UpdateLayout::ResolveChild("/o", "../x"); }), EscapesOwned);
  EXPECT_EQ(FailureOf([&] { UpdateLayout::ResolveChild("/o", "/etc/passwd"); }), EscapesOwned);
}

// CreateTransaction makes staging/<id> with its downloads and components directories, plus the
// transactions root. It returns the staging root, and a second call returns the same path without
// error.
TEST(UpdateLayout, CreatesTransactionsIdempotentlyAndDeletesThem) {
  TempDirectory temp;
  const UpdateLayout layout(temp / "install", temp / "data");
  const std::string root = layout.CreateTransaction(TxId("abc"));
  EXPECT_EQ(root, temp / "install/update/staging/abc");
  EXPECT_EQ(layout.CreateTransaction(TxId("abc")), root);
  EXPECT_TRUE(PathExists(root + "/downloads"));
  EXPECT_TRUE(PathExists(root + "/components"));
  EXPECT_TRUE(PathExists(layout.TransactionsRoot()));
  WriteFile(layout.GetJournalPath(TxId("abc")), "{}");

  const auto component = RootOf("app/main", "1.2.3");
  const std::string staged = layout.GetStagedComponentRoot(TxId("abc"), component);
  MakeDirectories(staged + "/resources/deep");
  WriteFile(staged + "/resources/deep/.hidden", "x");
  MakeDirectories(layout.GetStagedComponentRoot(TxId("abc"), RootOf("knowledge", "7")));
  // A named pipe inside the tree checks that deletion also handles entries that are neither files
  // nor directories.
  ASSERT_EQ(::mkfifo((staged + "/pipe").c_str(), 0600), 0);

  // DeleteStagedComponent removes only that component's version directory; its parent and other
  // components stay.
  layout.DeleteStagedComponent(TxId("abc"), component);
  EXPECT_FALSE(PathExists(staged));
  EXPECT_TRUE(PathExists(root + "/components/app/main"));  // only the version directory goes
  EXPECT_TRUE(PathExists(root + "/components/knowledge/7"));

  // DeleteTransaction removes the staging tree but leaves the journal under transactions.
  // Repeating it, or deleting an id that was never created, is not an error.
  layout.DeleteTransaction(TxId("abc"));
  EXPECT_FALSE(PathExists(root));
  EXPECT_EQ(ReadFile(layout.GetJournalPath(TxId("abc"))), "{}");  // journals stay
  layout.DeleteTransaction(TxId("abc"));                          // nothing there: no error
  layout.DeleteTransaction(TxId("never-created"));
}

// Each control directory in turn is moved aside and replaced by a link to its real content. Every
// operation must then fail with PathReparse and leave the snapshot unchanged, so each operation
// checks all three control directories before acting.
TEST(UpdateLayout, ALinkedControlDirectoryStopsEveryOperation) {
  const auto component = RootOf("app/main", "1.2.3");
  const std::function<void(const UpdateLayout&)> operations[] = {
      [](const UpdateLayout& l) { l.CreateTransaction(TxId("abc")); },
      [](const UpdateLayout& l) { l.DeleteTransaction(TxId("abc")); },
      [&](const UpdateLayout& l) { l.DeleteStagedComponent(TxId("abc"), component); },
      [](const UpdateLayout& l) { l.ValidateJournalPath(TxId("abc")); },
  };
  for (const std::string linked : {"update", "update/staging", "update/transactions"}) {
    int index = 0;
    for (const auto& operation : operations) {
      // A fresh temporary tree per operation, so a change made by one operation cannot hide
      // another's.
      TempDirectory temp;
      MakeDirectories(temp / "install/update/staging/abc/components/app/main/1.2.3");
      MakeDirectories(temp / "install/update/transactions");
      WriteFile(temp / "install/update/staging/abc/components/app/main/1.2.3/file", "x");
      const std::string moved = temp / "moved";
      std::filesystem::rename(temp / ("install/" + linked), moved);
      MakeSymlink(moved, temp / ("install/" + linked));
      const auto before = Tree(temp.Path());

      const UpdateLayout layout(temp / "install", temp / "data");
      EXPECT_EQ(FailureOf([&] { operation(layout); }), PathReparse)
          << linked << " operation " << index;
      EXPECT_EQ(Tree(temp.Path()), before) << linked << " operation " << index++;
    }
  }
}

// A linked install root is refused both by the direct check and by CreateTransaction, and nothing
// is created in the link's target.
TEST(UpdateLayout, ALinkedInstallRootIsRefused) {
  TempDirectory temp;
  MakeDirectories(temp / "real");
  MakeSymlink(temp / "real", temp / "install");
  const UpdateLayout layout(temp / "install", temp / "data");
  EXPECT_EQ(FailureOf([&] { layout.ValidateControlRoots(); }), PathReparse);
  EXPECT_EQ(FailureOf([&] { layout.CreateTransaction(TxId("abc")); }), PathReparse);
  EXPECT_FALSE(PathExists(temp / "real/update"));
}

// With / as the install root the control roots are not strictly inside it, so ValidateControlRoots
// and DeleteTransaction fail. GetTransactionRoot only confines the id's directory under staging,
// which still holds.
TEST(UpdateLayout, TheRootDirectoryConfinesNothing) {
  const UpdateLayout layout("/", "/data");
  EXPECT_EQ(layout.UpdateAreaRoot(), "/update");
  EXPECT_EQ(FailureOf([&] { layout.ValidateControlRoots(); }), EscapesOwned);
  EXPECT_EQ(FailureOf([&] { layout.GetTransactionRoot(TxId("abc")); }),
            "");  // staging still owns it
  EXPECT_EQ(FailureOf([&] { layout.DeleteTransaction(TxId("abc")); }), EscapesOwned);
}

// A link deep in the components tree makes DeleteTransaction refuse before deleting anything. Even
// a file visited earlier and the download outside components survive, so the whole tree is
// validated before removal starts.
TEST(UpdateLayout, ALinkDeepInAStagingTreeDeletesNothing) {
  TempDirectory temp;
  const UpdateLayout layout(temp / "install", temp / "data");
  const std::string root = layout.CreateTransaction(TxId("abc"));
  MakeDirectories(temp / "outside");
  WriteFile(temp / "outside/precious", "keep");
  MakeDirectories(root + "/components/a/b/c/d");
  WriteFile(root + "/components/a/first", "1");
  WriteFile(root + "/components/a/b/c/d/last", "2");
  WriteFile(root + "/downloads/" + Hash, "3");
  MakeSymlink(temp / "outside", root + "/components/a/b/c/d/zz-link");
  const auto before = Tree(temp.Path());

  EXPECT_EQ(FailureOf([&] { layout.DeleteTransaction(TxId("abc")); }), CleanupReparse);
  EXPECT_EQ(Tree(temp.Path()), before);
  EXPECT_EQ(ReadFile(temp / "outside/precious"), "keep");
}

// DeleteOwnedTree refuses a link at the tree itself whatever it points to, even a dangling one. It
// leaves a plain file in place without error, treats an absent tree as nothing to do, and removes
// a real tree including hidden entries.
TEST(UpdateLayout, DeleteOwnedTreeTreatsALinkAtTheTreeAsPresentAndRefusesIt) {
  TempDirectory temp;
  MakeDirectories(temp / "owner");
  MakeDirectories(temp / "target/inner");
  WriteFile(temp / "target/inner/file", "x");
  WriteFile(temp / "target-file", "x");

  struct Case {
    std::string name;
    std::function<void(const std::string& tree)> arrange;
    std::string failure;
    bool treeRemains;
  } cases[] = {
      {"link to a directory", [&](const std::string& t) { MakeSymlink(temp / "target", t); },
       PathReparse, true},
      {"link to a file", [&](const std::string& t) { MakeSymlink(temp / "target-file", t); },
       PathReparse, true},
      {"dangling link", [&](const std::string& t) { MakeSymlink(temp / "nowhere", t); },
       PathReparse, true},
      {"a plain file", [](const std::string& t) { WriteFile(t, "x"); }, "", true},
      {"nothing", [](const std::string&) {}, "", false},
      {"a real tree",
       [](const std::string& t) {
         MakeDirectories(t + "/a/b");
         WriteFile(t + "/a/b/f", "x");
         WriteFile(t + "/.hidden", "x");
       },
       "", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string tree = temp / ("owner/tree" + std::to_string(index++));
    c.arrange(tree);
    EXPECT_EQ(FailureOf([&] { UpdateLayout::DeleteOwnedTree(temp / "owner", tree); }), c.failure)
        << c.name;
    EXPECT_EQ(PathExists(tree), c.treeRemains) << c.name;
  }
  EXPECT_EQ(ReadFile(temp / "target/inner/file"), "x");
  EXPECT_EQ(ReadFile(temp / "target-file"), "x");

  // Any spelling that normalises to the owner itself is refused, and the owner stays.
  for (const std::string& self : {temp / "owner", temp / "owner/", temp / "owner/x/.."}) {
    EXPECT_EQ(FailureOf([&] { UpdateLayout::DeleteOwnedTree(temp / "owner", self); }), EscapesOwned)
        << self;
  }
  EXPECT_TRUE(PathExists(temp / "owner"));
}

// A link between the owner and the tree is refused, so deletion never reaches content outside the
// owner by walking through a link.
TEST(UpdateLayout, DeleteOwnedTreeRefusesALinkOnTheWayDownFromTheOwner) {
  TempDirectory temp;
  MakeDirectories(temp / "owner");
  MakeDirectories(temp / "elsewhere/tree/inner");
  MakeSymlink(temp / "elsewhere", temp / "owner/via");
  EXPECT_EQ(
      FailureOf([&] { UpdateLayout::DeleteOwnedTree(temp / "owner", temp / "owner/via/tree"); }),
      PathReparse);
  EXPECT_TRUE(PathExists(temp / "elsewhere/tree/inner"));
}

// Unlike ResolveComponentFile in the path rules, the layout does not map denied access: the
// provider's exception surfaces unchanged, and CreateTransaction stops before creating the update
// directory.
TEST(UpdateLayout, DeniedAccessPropagatesUnmapped) {
  TempDirectory temp;
  const std::string update = temp / "install/update";
  const AttributeProvider denying = [update](const std::string& path) {
    if (path == update) throw Vorn::Platform::UnauthorizedAccessException("Permission denied.");
    return DefaultAttributeProvider()(path);
  };
  const UpdateLayout layout(temp / "install", temp / "data", denying);
  EXPECT_EQ(FailureOf([&] { layout.ValidateControlRoots(); }),
            "UnauthorizedAccessException: Permission denied.");
  EXPECT_EQ(FailureOf([&] { layout.CreateTransaction(TxId("abc")); }),
            "UnauthorizedAccessException: Permission denied.");
  EXPECT_FALSE(PathExists(update));
}

// ValidateTreeWithoutReparsePoints asks the provider once for the tree root and once for each
// entry below it; the set records the paths relative to the temporary root.
TEST(UpdateLayout, TheTreeWalkAsksTheProviderForEveryEntry) {
  TempDirectory temp;
  MakeDirectories(temp / "owner/tree/sub");
  WriteFile(temp / "owner/tree/sub/file", "x");
  std::set<std::string> asked;
  const AttributeProvider recording = [&](const std::string& path) {
    asked.insert(path.substr(temp.Path().size()));
    return DefaultAttributeProvider()(path);
  };
  UpdateLayout::ValidateTreeWithoutReparsePoints(temp / "owner/tree", recording);
  EXPECT_EQ(asked,
            (std::set<std::string>{"/owner/tree", "/owner/tree/sub", "/owner/tree/sub/file"}));

  // What the provider reports decides: a directory it calls a link stops the walk.
  const AttributeProvider calling = [&](const std::string& path) {
    auto attributes = DefaultAttributeProvider()(path);
    // Only this one directory is reported as a link, while on disk it remains a real directory.
    if (path == temp / "owner/tree/sub") {
      attributes.Kind = Vorn::Platform::FileSystem::FileKind::SymbolicLink;
    }
    return attributes;
  };
  // The refusal follows from what the provider reported, not from a second look at the disk, and
  // the file below stays in place.
  EXPECT_EQ(FailureOf([&] {
              UpdateLayout::DeleteOwnedTree(temp / "owner", temp / "owner/tree", calling);
            }),
            CleanupReparse);
  EXPECT_TRUE(PathExists(temp / "owner/tree/sub/file"));
}
