/*
 * Tests SafeUpdatePath's checks on update paths. It covers the whole-path and per-segment rules
 * for relative paths, the fixed reserved and protected name sets, manifest and component-root
 * checks, strict confinement of a child under a parent, and resolution of component files under an
 * install root that must not hold symbolic links. Most tests run a table of cases through
 * FailureOf and compare its text (exception type, colon, message) with an expected string, where
 * an empty string means the call must succeed. The link tests build real trees in a TempDirectory.
 * The last test swaps in an AttributeProvider that throws at one chosen path, to show which errors
 * are mapped and which pass through.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;
using Vorn::Platform::FileSystem::FileAttributes;

namespace {

// Expected failure texts in the form FailureOf produces. Each one names a single rule, so a case's
// expectation shows which check fired first when several could apply.
const std::string NotRelative = "InvalidDataException: The update path is not relative.";
const std::string Unsafe = "InvalidDataException: The update path contains an unsafe segment.";
const std::string ManifestOverlap =
    "InvalidDataException: The manifest path overlaps protected user data.";
const std::string RootOverlap =
    "InvalidDataException: The component root overlaps protected user data.";
const std::string Escapes = "InvalidDataException: The update path escapes its allowed root.";
const std::string Reparse = "InvalidDataException: Update paths cannot cross reparse points.";
const std::string NotInspectable =
    "InvalidDataException: The update path could not be inspected safely.";

}  // namespace

// Each path goes through ValidateRelativePath and the test records which rule, if any, rejects it.
// Cases that break two rules, such as a backslash plus '..', fix the order: whole-path rules win
// over segment rules, and the protected-name rule applies only when the second argument is true.
TEST(SafeUpdatePath, JudgesRelativePathsRuleByRule) {
  // An absent path stands for a null input, refuseProtected is passed straight through as the
  // second argument, and an empty failure means the path must be accepted.
  struct Case {
    std::optional<std::string> path;
    bool refuseProtected;
    std::string failure;
  } cases[] = {
      {"app/main/resources/app.asar", true, ""},
      {" leading/ blank", true, ""},
      {"app/console", true, ""},
      {"app/COM10", true, ""},
      {"app/com0", true, ""},
      {"app/.con", true, ""},
      {"app/settings/theme.json", true, ""},
      {"caf\xC3\xA9/\xE2\x82\xAC", true, ""},
      // Not relative: absent, blank, '\' anywhere, rooted, drive-letter forms.
      {std::nullopt, true, NotRelative},
      {"", true, NotRelative},
      {"   ", true, NotRelative},
      {"\xE2\x80\x83", true, NotRelative},  // an em space is white space too
      {"app\\main", true, NotRelative},
      {"app/a\\b", true, NotRelative},  // a name holding '\' is never split on it
      {"/app", true, NotRelative},
      {"\\app", true, NotRelative},
      {"C:app", true, NotRelative},
      {"c:/x", true, NotRelative},
      {"a\\b/..", true, NotRelative},  // the whole-path rules come before the segments
      // Unsafe segments.
      {"a//b", true, Unsafe},
      {"a/", true, Unsafe},
      {"./a", true, Unsafe},
      {"a/../b", true, Unsafe},
      {"..", true, Unsafe},
      {"a/b.", true, Unsafe},
      {"a/...", true, Unsafe},
      {"a/b ", true, Unsafe},
      {"app/x:y", true, Unsafe},
      {"ab:", true, Unsafe},  // ':' but not a drive letter: a segment rule
      {"app/con", true, Unsafe},
      {"app/CON.txt", true, Unsafe},
      {"app/Lpt9.log", true, Unsafe},
      {"app/nul.tar.gz", true, Unsafe},
      {"app/aux", true, Unsafe},
      {"app/com1", true, Unsafe},
      {"app/a\x01"
       "b",
       true, Unsafe},
      {"app/a\x1F"
       "b",
       true, Unsafe},
      {"app/a\"b", true, Unsafe},
      {"app/a<b", true, Unsafe},
      {"app/a>b", true, Unsafe},
      {"app/a|b", true, Unsafe},
      {"app/a*b", true, Unsafe},
      {"app/a?b", true, Unsafe},
      {std::string("app/a\0b", 7), true, Unsafe},
      // Protected file names, only when asked for.
      {"app/VORN.ENV", true, Unsafe},
      {"app/VORN.ENV", false, ""},
      {"app/user-data-schema.json/x", true, Unsafe},
      {"app/user-data-schema.json/x", false, ""},
  };
  for (const auto& c : cases) {
    // The label prints (absent) rather than empty quotes, so a null case and an empty-string case
    // stay distinguishable in a failure message.
    const auto label = c.path ? "'" + *c.path + "'" : std::string("(absent)");
    EXPECT_EQ(FailureOf([&] {
                // The view points into c.path, which outlives the call, so no copy of the text is
                // needed.
                SafeUpdatePath::ValidateRelativePath(
                    c.path ? std::optional<std::string_view>(*c.path) : std::nullopt,
                    c.refuseProtected);
              }),
              c.failure)
        << label << " protected=" << c.refuseProtected;
  }
  // On success the result is the path split on '/' into its segments, in order; dots inside a
  // segment such as 1.0.0 are kept as they are.
  EXPECT_EQ(SafeUpdatePath::ValidateRelativePath("app/main/1.0.0", true),
            (std::vector<std::string>{"app", "main", "1.0.0"}));
}

// Probes the name predicates directly. Six prefixes times six suffixes give 36 candidate names, of
// which exactly ten must count as reserved, so a suffix of 0 or 10 never makes a reserved name.
TEST(SafeUpdatePath, KnowsTheFixedNameSets) {
  int reserved = 0;
  for (const std::string prefix : {"COM", "LPT", "CON", "PRN", "AUX", "NUL"}) {
    for (const std::string suffix : {"", "0", "1", "5", "9", "10"}) {
      reserved += SafeUpdatePath::IsReservedDeviceName(prefix + suffix) ? 1 : 0;
    }
  }
  EXPECT_EQ(reserved, 4 + 2 * 3);  // the four plain names, and COM/LPT with 1, 5 and 9
  // A lowercase name is still reserved, which matches the earlier case where app/com1 was refused.
  EXPECT_TRUE(SafeUpdatePath::IsReservedDeviceName("lpt7"));
  EXPECT_TRUE(SafeUpdatePath::IsProtectedRootName("User_Data"));
  EXPECT_FALSE(SafeUpdatePath::IsProtectedRootName("app"));
  // Mixed case still matches here, while the next line shows that a longer name with an extra
  // suffix does not, so the comparison covers the whole name rather than a prefix.
  EXPECT_TRUE(SafeUpdatePath::IsProtectedFileName("Conversation-History.JSON"));
  EXPECT_FALSE(SafeUpdatePath::IsProtectedFileName("vorn.env.bak"));
}

// ValidateManifestPath applies the relative-path rules with protected file names refused, then
// refuses a first segment that is a protected root name in any letter case. app/settings passes
// because only the first segment is compared.
TEST(SafeUpdatePath, ManifestPathsStayOutOfProtectedRoots) {
  struct Case {
    std::string path;
    std::string failure;
  } cases[] = {
      {"Settings/theme.json", ManifestOverlap},
      {"USER-DATA", ManifestOverlap},
      {"memories/x/y", ManifestOverlap},
      {"app/settings/theme.json", ""},
      {"settings/con", Unsafe},  // the segment rules decide first
      {"app/vorn.env", Unsafe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] { SafeUpdatePath::ValidateManifestPath(c.path); }), c.failure)
        << c.path;
  }
}

// ValidateComponentOwnership accepts a root only when it is exactly the component name, one '/',
// and one non-empty version segment, and it returns that segment. Any other shape throws
// InvalidDataException carrying the caller's message, so the message text is chosen by the caller.
TEST(SafeUpdatePath, AComponentRootIsItsNameAndOneVersionSegment) {
  const std::string failure = "The map has invalid ownership.";
  struct Case {
    std::string name;
    std::string root;
    std::string version;  // empty: refused
  } cases[] = {
      {"app/main", "app/main/1.4.0", "1.4.0"},
      {"knowledge", "knowledge/2026.1.0", "2026.1.0"},
      {"app/main", "app/main", ""},
      {"app/main", "app/main/", ""},
      {"app/main", "app/main/1.0/x", ""},
      {"app/main", "app/mainx/1.0", ""},  // a longer name is another component
      {"app/main", "app/other/1.0", ""},
      {"App/main", "app/main/1.0", ""},  // names compare exactly here
      {"app/main", "runtime/app/main/1.0", ""},
  };
  for (const auto& c : cases) {
    // The version stays empty when the call throws, because the assignment inside the lambda never
    // runs; that is why an empty expected version also encodes a refusal.
    std::string version;
    const std::string got = FailureOf([&] {
      version = std::string(SafeUpdatePath::ValidateComponentOwnership(c.name, c.root, failure));
    });
    EXPECT_EQ(got, c.version.empty() ? "InvalidDataException: " + failure : "")
        << c.name << " -> " << c.root;
    EXPECT_EQ(version, c.version) << c.name << " -> " << c.root;
  }
}

// ResolveComponentFile checks its inputs in a fixed order. It first checks the install root, then
// judges the component root and the file path by the relative-path rules, then checks the
// component root's first segment against the protected roots, and finally checks confinement. The
// table's overlapping cases pin down that order.
TEST(SafeUpdatePath, ResolvesComponentFilesUnderTheRulesInOrder) {
  TempDirectory temp;
  const std::string root = temp.Path();
  struct Case {
    // Each of the three inputs can be absent to model a null argument; an absent install root
    // fails like a blank one, while an absent component root or file fails as not relative.
    std::optional<std::string> installRoot, componentRoot, file;
    std::string failure;
  } cases[] = {
      {"  ", "user-data/1.0.0", "a/../b", "InvalidDataException: The install root is invalid."},
      {std::nullopt, "app/main/1", "x", "InvalidDataException: The install root is invalid."},
      {root, "user-data/1.0.0", "a/../b", Unsafe},  // both paths are judged before the root name
      {root, "user-data/1.0.0", "x", RootOverlap},
      {root, "app\\main/1", "x", NotRelative},
      {root, std::nullopt, "x", NotRelative},
      {root, "app/main/1", std::nullopt, NotRelative},
      {root, "app/main/1", "vorn.env", Unsafe},         // the file path refuses protected names
      {root, "app/vorn.env/1", "x", ""},                // the component root does not
      {root, "app/main/1.0.0", "settings/x.json", ""},  // nor is the file's first segment a root
      {"/", "app/main/1", "x", Escapes},                // nothing resolves under the root directory
      {"//", "app/main/1", "x", Escapes},
  };
  for (const auto& c : cases) {
    // Turns an owned optional string into the optional view the API takes, keeping absence as
    // absence.
    const auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(FailureOf([&] {
                SafeUpdatePath::ResolveComponentFile(view(c.installRoot), view(c.componentRoot),
                                                     view(c.file));
              }),
              c.failure)
        << c.installRoot.value_or("(absent)") << " | " << c.componentRoot.value_or("(absent)")
        << " | " << c.file.value_or("(absent)");
  }
  // Nothing needs to exist; the result is the would-be path.
  EXPECT_EQ(SafeUpdatePath::ResolveComponentFile(root, "app/main/1.0.0", "settings/x.json"),
            root + "/app/main/1.0.0/settings/x.json");
  // A trailing separator on the install root is not doubled in the result.
  EXPECT_EQ(SafeUpdatePath::ResolveComponentFile(root + "/", "app/main/1.0.0", "x"),
            root + "/app/main/1.0.0/x");
}

// Each ProbeLeafNames entry pairs a leaf value with its name. Resolving any of the leaves against
// a component root must give the version directory itself, and NameOf must return the paired name.
TEST(SafeUpdatePath, EveryProbeLeafLocatesTheVersionDirectory) {
  TempDirectory temp;
  std::set<std::string_view> names;
  for (const auto& [leaf, name] : SafeUpdatePath::ProbeLeafNames) {
    names.insert(name);
    EXPECT_EQ(SafeUpdatePath::NameOf(leaf), name);
    EXPECT_EQ(
        SafeUpdatePath::ResolveComponentDirectory(temp.Path(), "runtime/electron/30.1.2", leaf),
        temp / "runtime/electron/30.1.2")
        << name;
  }
  // Equal sizes of the set and the table mean that no two leaves share a name.
  EXPECT_EQ(names.size(), SafeUpdatePath::ProbeLeafNames.size());
  EXPECT_EQ(Vorn::Testing::PathExists(temp / "runtime"), false);  // nothing was created
}

// EnsureChildPath requires the child to lie strictly below the parent. Trailing separators are
// ignored, a child equal to the parent fails, /rx is not under /r because a separator must follow
// the parent, names compare case-sensitively, and the root directory confines nothing.
TEST(SafeUpdatePath, ConfinementIsExactAndStrict) {
  struct Case {
    std::string parent, child;
    bool inside;
  } cases[] = {
      {"/r", "/r/a", true},
      {"/r/", "/r/a", true},
      {"/r", "/r", false},
      {"/r", "/r/", false},
      {"/r/", "/r/", false},
      {"/r", "/rx/a", false},
      {"/r/Vorn", "/r/vorn/a", false},  // another tree on a case-sensitive file system
      {"/", "/a", false},
      {"/r", "/", false},
      {"/r/a", "/r", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf([&] { SafeUpdatePath::EnsureChildPath(c.parent, c.child); }),
              c.inside ? "" : Escapes)
        << c.parent << " / " << c.child;
  }
}

// Each case gets a fresh install root, applies an arrangement, then resolves the same component
// file. A symbolic link anywhere from the install root down to the leaf must be refused, even a
// dangling one. Missing parts and a regular file in place of a directory pass, because only the
// kinds of entries that exist are inspected.
TEST(SafeUpdatePath, RefusesRealLinksFromTheInstallRootDownToTheFile) {
  TempDirectory temp;
  // A real target tree outside every root, so each link points at existing content except in the
  // dangling case.
  MakeDirectories(temp / "elsewhere/main/1.0.0/resources");
  WriteFile(temp / "elsewhere/file", "x");

  struct Case {
    std::string name;
    std::function<void(const std::string& root)> arrange;
    std::string failure;
  } cases[] = {
      {"plain tree", [](const std::string& root) { MakeDirectories(root + "/app/main/1.0.0"); },
       ""},
      {"missing parts", [](const std::string&) {}, ""},
      {"install root is a link",
       [&](const std::string& root) {
         ::rmdir(root.c_str());
         // The loop has already made the root as an empty directory; rmdir removes it just above
         // so the link can take its name.
         MakeSymlink(temp / "elsewhere", root);
       },
       Reparse},
      {"link in the middle",
       [&](const std::string& root) {
         MakeDirectories(root + "/app");
         MakeSymlink(temp / "elsewhere/main", root + "/app/main");
       },
       Reparse},
      {"link at the version directory",
       [&](const std::string& root) {
         MakeDirectories(root + "/app/main");
         MakeSymlink(temp / "elsewhere/main/1.0.0", root + "/app/main/1.0.0");
       },
       Reparse},
      {"link inside the file path",
       [&](const std::string& root) {
         MakeDirectories(root + "/app/main/1.0.0");
         MakeSymlink(temp / "elsewhere/main/1.0.0/resources", root + "/app/main/1.0.0/resources");
       },
       Reparse},
      {"link at the leaf",
       [&](const std::string& root) {
         MakeDirectories(root + "/app/main/1.0.0/resources");
         MakeSymlink(temp / "elsewhere/file", root + "/app/main/1.0.0/resources/app.asar");
       },
       Reparse},
      {"dangling link at the leaf",
       [&](const std::string& root) {
         MakeDirectories(root + "/app/main/1.0.0/resources");
         MakeSymlink(temp / "nowhere", root + "/app/main/1.0.0/resources/app.asar");
       },
       Reparse},
      {"file where a directory belongs",
       [](const std::string& root) {
         MakeDirectories(root + "/app");
         WriteFile(root + "/app/main", "x");
       },
       ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A separate numbered root per case keeps one arrangement's links from affecting another case.
    const std::string root = temp / ("root" + std::to_string(index++));
    MakeDirectories(root);
    c.arrange(root);
    EXPECT_EQ(FailureOf([&] {
                SafeUpdatePath::ResolveComponentFile(root, "app/main/1.0.0", "resources/app.asar");
              }),
              c.failure)
        << c.name;
  }
}

// On POSIX a path that ends in '/' is resolved through a link, so the link check has to look at
// the install root's name without its trailing separators.
TEST(SafeUpdatePath, ALinkedInstallRootIsRefusedEvenWhenNamedWithATrailingSlash) {
  TempDirectory temp;
  MakeDirectories(temp / "real");
  MakeSymlink(temp / "real", temp / "install");
  for (const std::string& root : {temp / "install", temp / "install/", temp / "install//"}) {
    EXPECT_EQ(FailureOf([&] { SafeUpdatePath::ResolveComponentFile(root, "app/main/1", "x"); }),
              Reparse)
        << root;
  }
}

// Inspection starts at the install root itself. A link above it, here linked-home, is accepted,
// and it stays in the returned path because the result is not canonicalised.
TEST(SafeUpdatePath, LeavesTheInstallRootsOwnAncestorsUninspected) {
  TempDirectory temp;
  MakeDirectories(temp / "real/install");
  MakeSymlink(temp / "real", temp / "linked-home");
  EXPECT_EQ(SafeUpdatePath::ResolveComponentFile(temp / "linked-home/install", "app/main/1", "x"),
            temp / "linked-home/install/app/main/1/x");
}

TEST(SafeUpdatePath, MapsDeniedAccessAndPassesOtherFailuresThrough) {
  TempDirectory temp;
  const std::string root = temp.Path();
  // Wraps the default provider so that it throws only when asked about one exact path; every other
  // path is inspected normally.
  const auto failingAt = [](std::string path, std::function<void()> fail) -> AttributeProvider {
    return [path = std::move(path), fail = std::move(fail)](const std::string& asked) {
      if (asked == path) fail();
      return DefaultAttributeProvider()(asked);
    };
  };
  // Denied access while inspecting a prefix is turned into InvalidDataException with the
  // not-inspectable message, and the original exception is kept as its inner exception.
  const auto denied = failingAt(root + "/app", [] {
    throw Vorn::Platform::UnauthorizedAccessException("Permission denied: 'app'.");
  });
  try {
    SafeUpdatePath::ResolveComponentFile(root, "app/main/1", "x", denied);
    ADD_FAILURE() << "resolved past a prefix that could not be inspected";
  } catch (const Vorn::Platform::InvalidDataException& e) {
    EXPECT_EQ(e.Message(), "The update path could not be inspected safely.");
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), Vorn::Platform::UnauthorizedAccessException);
  }
  // RejectReparsePoint maps denied access the same way when called on its own.
  EXPECT_EQ(FailureOf([&] { SafeUpdatePath::RejectReparsePoint(root + "/app", denied); }),
            NotInspectable);

  // An I/O error is not mapped; it surfaces with its own type and message.
  const auto broken = failingAt(
      root + "/app/main", [] { throw Vorn::Platform::IOException("Input/output error: 'main'."); });
  EXPECT_EQ(
      FailureOf([&] { SafeUpdatePath::ResolveComponentFile(root, "app/main/1", "x", broken); }),
      "IOException: Input/output error: 'main'.");

  // Not found is treated as a part that does not exist yet, so resolution succeeds.
  const auto missing = failingAt(root + "/app/main", [] {
    throw Vorn::Platform::DirectoryNotFoundException("No such file or directory: 'main'.");
  });
  EXPECT_EQ(
      FailureOf([&] { SafeUpdatePath::ResolveComponentFile(root, "app/main/1", "x", missing); }),
      "");
}
