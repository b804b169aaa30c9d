/*
 * Tests ComponentPointerStore, which records an install root's active component set in
 * current.json and the set before it in previous.json. Activate validates the new map and any
 * existing current document before it writes anything. It then writes that document's set to
 * previous.json and the new set to current.json. Rollback copies previous back over current, and
 * Read parses a document and checks its shape, install root and each entry's ownership, stopping
 * at the first broken rule. Each fixture test works in a fresh temporary directory, and failures
 * are compared as the "Type: message" text that FailureOf returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;

namespace {

// These texts are compared whole, so any change to a message's wording in the store also breaks
// these tests.
const std::string Invalid = "InvalidDataException: The component pointer is invalid.";
const std::string Incomplete = "InvalidDataException: The component pointer is incomplete.";
const std::string Foreign =
    "InvalidDataException: The component pointer belongs to another install root.";
const std::string Ownership = "InvalidDataException: The component pointer has invalid ownership.";

// The components text is spliced in as raw JSON, so callers can pass malformed or non-object
// values. The root is inserted without escaping, which is how the NUL row later injects a JSON
// escape.
std::string Pointer(const std::string& root, const std::string& components) {
  return "{\"installRoot\": \"" + root + "\", \"components\": " + components + "}";
}

// root is declared after temp so that it is initialized from the temporary directory, and the
// constructor creates the directory so most tests start with an existing install root.
struct PointerStoreTest : ::testing::Test {
  TempDirectory temp;
  std::string root = temp / "install";
  PointerStoreTest() { MakeDirectories(root); }

  // Entries keep the order given here, because the written form follows insertion order.
  ComponentMap Map(std::initializer_list<ComponentDictionary::Entry> entries) const {
    return ComponentMap{root, ComponentDictionary(entries)};
  }
};

}  // namespace

// The written form uses CRLF line ends, two-space indents and no final newline. Entries follow the
// map's insertion order, not sorted order, so "runtime/electron" stays ahead of "app/main".
TEST_F(PointerStoreTest, WritesCurrentJsonByteForByteInTheMapsOrder) {
  const ComponentPointerStore store(root);
  EXPECT_EQ(store.CurrentPath(), root + "/current.json");
  EXPECT_EQ(store.PreviousPath(), root + "/previous.json");

  store.Activate(Map({{"runtime/electron", "runtime/electron/30.0.1"},
                      {"app/main", "app/main/1.4.0"},
                      {"knowledge", "knowledge/2026.1.0"}}));
  EXPECT_EQ(ReadFile(store.CurrentPath()),
            "{\r\n"
            "  \"installRoot\": \"" +
                root +
                "\",\r\n"
                "  \"components\": {\r\n"
                "    \"runtime/electron\": \"runtime/electron/30.0.1\",\r\n"
                "    \"app/main\": \"app/main/1.4.0\",\r\n"
                "    \"knowledge\": \"knowledge/2026.1.0\"\r\n"
                "  }\r\n"
                "}");
  // With no earlier current document nothing goes to previous, and no temporary file is left
  // beside current.json.
  EXPECT_EQ(Names(root), std::vector<std::string>{"current.json"});

  // temp/"empty" is never created beforehand, so Activate must create it. An empty components
  // object is written as {} on the same line.
  const ComponentPointerStore emptyStore(temp / "empty");
  emptyStore.Activate(ComponentMap{temp / "empty", ComponentDictionary()});
  EXPECT_EQ(ReadFile(emptyStore.CurrentPath()),
            "{\r\n  \"installRoot\": \"" + temp / "empty" + "\",\r\n  \"components\": {}\r\n}");
}

// No current document exists to move, so previous.json is never read or validated, and even
// non-JSON bytes there survive.
TEST_F(PointerStoreTest, ActivateWithoutCurrentLeavesPreviousAlone) {
  const ComponentPointerStore store(root);
  WriteFile(store.PreviousPath(), "not even JSON");
  store.Activate(Map({{"app/main", "app/main/1.0.0"}}));
  EXPECT_EQ(ReadFile(store.PreviousPath()), "not even JSON");
  EXPECT_EQ(store.Read(store.CurrentPath()), Map({{"app/main", "app/main/1.0.0"}}));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"current.json", "previous.json"}));
}

TEST_F(PointerStoreTest, ActivateMovesTheValidatedCurrentSetToPrevious) {
  const ComponentPointerStore store(root);
  // A compact current document with an extra member and a repeated name: it is rewritten in
  // the pointer form, not copied.
  WriteFile(store.CurrentPath(),
            "{\"extra\":[1,2],\"installRoot\":\"" + root +
                "\",\"components\":{\"app/main\":\"app/main/0.9.0\",\"knowledge\":\"knowledge/1\","
                "\"app/main\":\"app/main/1.0.0\"}}");
  store.Activate(Map({{"app/main", "app/main/2.0.0"}}));

  // The repeated "app/main" keeps its first position but its last value, 1.0.0, and the "extra"
  // member is dropped. This output is only possible because Activate reads current through the
  // same rules as Read and rewrites the resulting map.
  EXPECT_EQ(ReadFile(store.PreviousPath()),
            "{\r\n  \"installRoot\": \"" + root +
                "\",\r\n  \"components\": {\r\n    \"app/main\": \"app/main/1.0.0\",\r\n"
                "    \"knowledge\": \"knowledge/1\"\r\n  }\r\n}");
  EXPECT_EQ(store.Read(store.CurrentPath()), Map({{"app/main", "app/main/2.0.0"}}));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"current.json", "previous.json"}));
}

TEST_F(PointerStoreTest, ActivateCreatesAMissingInstallRoot) {
  const std::string missing = temp / "new/install";
  const ComponentPointerStore store(missing);
  store.Activate(ComponentMap{missing, ComponentDictionary({{"app/main", "app/main/1"}})});
  EXPECT_TRUE(PathExists(missing + "/current.json"));
  EXPECT_FALSE(PathExists(missing + "/previous.json"));
}

// Each row trips a different rule: a foreign install root, a root without a version, truncated
// JSON and a JSON null. Both files are rewritten at the top of every row so that each row starts
// from the same bytes.
TEST_F(PointerStoreTest, AnUnacceptableCurrentDocumentLeavesBothFilesUnchanged) {
  const ComponentPointerStore store(root);
  struct Case {
    std::string current, failure;
  } cases[] = {
      {Pointer(temp / "other", "{}"), Foreign},
      {Pointer(root, "{\"app/main\": \"app/main\"}"), Ownership},
      {"{\"installRoot\": ", Invalid},
      {"null", Incomplete},
  };
  for (const auto& c : cases) {
    WriteFile(store.CurrentPath(), c.current);
    WriteFile(store.PreviousPath(), "previous bytes");
    EXPECT_EQ(FailureOf([&] {
                store.Activate(Map({{"app/main", "app/main/2.0.0"}}));
              }),
              c.failure)
        << c.current;
    // Byte-for-byte equality shows Activate refused the document before writing either file. The
    // name check shows no temporary file was left behind.
    EXPECT_EQ(ReadFile(store.CurrentPath()), c.current);
    EXPECT_EQ(ReadFile(store.PreviousPath()), "previous bytes");
    EXPECT_EQ(Names(root), (std::vector<std::string>{"current.json", "previous.json"}));
  }
}

// The map itself is checked first: "app/main" pointing into "app/other" fails ownership, and the
// store's directory is never created.
TEST_F(PointerStoreTest, AnInvalidMapIsRefusedBeforeAnythingIsWritten) {
  const ComponentPointerStore store(temp / "fresh");
  EXPECT_EQ(FailureOf([&] {
              store.Activate(
                  ComponentMap{temp / "fresh", ComponentDictionary({{"app/main", "app/other/1"}})});
            }),
            Ownership);
  EXPECT_FALSE(PathExists(temp / "fresh"));
}

// Read resolves repeated members by the last value. In the repeated-install-root row "/x" is
// overwritten by the real root, and a null first component value is replaced. Read does not need
// the version directory to exist. Names differing only in case stay separate because Read always
// yields an Ordinal dictionary.
TEST_F(PointerStoreTest, ReadsDocumentsByTheirShape) {
  const ComponentPointerStore store(root);
  struct Case {
    std::string name, document;
    std::vector<ComponentDictionary::Entry> expected;
  } cases[] = {
      {"empty components", Pointer(root, "{}"), {}},
      {"extra members", "{\"x\":{\"y\":[1]}," + Pointer(root, "{}").substr(1), {}},
      {"last duplicate wins in the first place",
       Pointer(root,
               "{\"app/main\": \"app/main/1\", \"knowledge\": \"knowledge/1\", "
               "\"app/main\": \"app/main/2\"}"),
       {{"app/main", "app/main/2"}, {"knowledge", "knowledge/1"}}},
      {"a null first value overwritten",
       Pointer(root, "{\"app/main\": null, \"app/main\": \"app/main/2\"}"),
       {{"app/main", "app/main/2"}}},
      {"a repeated install root", "{\"installRoot\": \"/x\"," + Pointer(root, "{}").substr(1), {}},
      {"missing version directory",
       Pointer(root, "{\"app/main\": \"app/main/9.9.9\"}"),
       {{"app/main", "app/main/9.9.9"}}},
      {"names differing in case are two entries",
       Pointer(root, "{\"Knowledge\": \"Knowledge/1\", \"knowledge\": \"knowledge/1\"}"),
       {{"Knowledge", "Knowledge/1"}, {"knowledge", "knowledge/1"}}},
  };
  for (const auto& c : cases) {
    WriteFile(store.CurrentPath(), c.document);
    ComponentMap map;
    // ASSERT stops at the first row that fails to read, since the checks on map below would be
    // meaningless for it.
    ASSERT_EQ(FailureOf([&] { map = store.Read(store.CurrentPath()); }), "") << c.name;
    EXPECT_EQ(map.Components.Entries(), c.expected) << c.name;
    EXPECT_EQ(map.Components.Comparison(), KeyComparison::Ordinal) << c.name;
    EXPECT_EQ(map.InstallRoot, root) << c.name;
  }
}

TEST_F(PointerStoreTest, RefusesDocumentsWithTheFirstFailingRule) {
  const ComponentPointerStore store(root);
  std::string upperRoot = root;
  // root ends in "/install", so the index seven from the end is that word's first letter.
  // Capitalizing it gives a root that differs only in case, which must still count as foreign.
  upperRoot[upperRoot.size() - 7] = 'I';  // ".../Install"
  struct Case {
    std::string name, document, failure;
  } cases[] = {
      {"JSON null", "null", Incomplete},
      {"no components", "{\"installRoot\": \"" + root + "\"}", Incomplete},
      {"no install root", "{\"components\": {}}", Incomplete},
      {"PascalCase names", "{\"InstallRoot\": \"" + root + "\", \"Components\": {}}", Incomplete},
      {"null install root", "{\"installRoot\": null, \"components\": {}}", Incomplete},
      {"null components", Pointer(root, "null"), Incomplete},
      {"components as an array", Pointer(root, "[]"), Invalid},
      {"a number as a root", Pointer(root, "{\"app/main\": 1}"), Invalid},
      {"wrong type beside a missing member", "{\"installRoot\": 5}", Invalid},
      {"an array document", "[]", Invalid},
      {"truncated", "{", Invalid},
      {"trailing comma", Pointer(root, "{},"), Invalid},
      {"comment", "/* c */" + Pointer(root, "{}"), Invalid},
      {"byte-order mark", "\xEF\xBB\xBF" + Pointer(root, "{}"), Invalid},
      {"invalid UTF-8", Pointer(root, "{\"app/m\xFF\": \"app/m\xFF/1\"}"), Invalid},
      {"65 levels",
       "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "," +
           Pointer(root, "{}").substr(1),
       Invalid},
      {"another install root", Pointer(temp / "other", "{}"), Foreign},
      {"install root differing in case", Pointer(upperRoot, "{}"), Foreign},
      {"no version", Pointer(root, "{\"app/main\": \"app/main\"}"), Ownership},
      {"empty version", Pointer(root, "{\"app/main\": \"app/main/\"}"),
       "InvalidDataException: The update path contains an unsafe segment."},
      {"version with a slash", Pointer(root, "{\"app/main\": \"app/main/1.0/x\"}"), Ownership},
      {"another component", Pointer(root, "{\"app/main\": \"app/other/1.0\"}"), Ownership},
      {"name in another case", Pointer(root, "{\"App/main\": \"app/main/1.0\"}"), Ownership},
      {"null root", Pointer(root, "{\"app/main\": null}"),
       "InvalidDataException: The update path is not relative."},
      {"protected first segment", Pointer(root, "{\"settings\": \"settings/1\"}"),
       "InvalidDataException: The manifest path overlaps protected user data."},
      {"the first bad entry decides",
       Pointer(root, "{\"app/main\": \"app/other/1\", \"settings\": \"settings/1\"}"), Ownership},
      {"the install root before the entries",
       Pointer(temp / "other", "{\"app/main\": \"app/other/1\"}"), Foreign},
  };
  // The rows show the precedence of the rules. Wrong types outrank missing members ("wrong type
  // beside a missing member" is Invalid), the install root is judged before any entry, and among
  // entries the first bad one decides. Missing or null members give Incomplete, and syntax or type
  // errors give Invalid. The 65-level row nests an object plus 64 arrays.
  for (const auto& c : cases) {
    WriteFile(store.CurrentPath(), c.document);
    EXPECT_EQ(FailureOf([&] { store.Read(store.CurrentPath()); }), c.failure) << c.name;
  }
  // 64 levels are still a document.
  WriteFile(store.CurrentPath(), "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "," +
                                     Pointer(root, "{}").substr(1));
  // The accepted document nests the outer object plus 63 arrays, which is 64 levels, just under
  // the limit.
  EXPECT_EQ(FailureOf([&] { store.Read(store.CurrentPath()); }), "");
}

// The InvalidDataException for bad JSON carries the parser's JsonException as its inner exception
// rather than discarding it.
TEST_F(PointerStoreTest, InvalidJsonKeepsTheParserFailureAsInner) {
  const ComponentPointerStore store(root);
  WriteFile(store.CurrentPath(), "{");
  try {
    store.Read(store.CurrentPath());
    FAIL() << "read a truncated document";
  } catch (const Vorn::Platform::InvalidDataException& e) {
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), Vorn::Platform::JsonException);
  }
}

// Read compares the install root after resolving "/sub/.." but returns the text as written. The
// relative case depends on the working directory being temp, so that "install" resolves to root,
// and the directory is restored afterwards.
TEST_F(PointerStoreTest, KeepsTheInstallRootTextAsTheDocumentGivesIt) {
  MakeDirectories(root + "/sub");
  const ComponentPointerStore store(root);
  WriteFile(store.CurrentPath(), Pointer(root + "/sub/..", "{}"));
  EXPECT_EQ(store.Read(store.CurrentPath()).InstallRoot, root + "/sub/..");

  const std::string previousDirectory = std::filesystem::current_path();
  std::filesystem::current_path(temp.Path());
  WriteFile(store.CurrentPath(), Pointer("install", "{}"));  // relative: against the working dir
  EXPECT_EQ(store.Read(store.CurrentPath()).InstallRoot, "install");
  std::filesystem::current_path(previousDirectory);
}

// A component directory reached through a symlink fails both Read and Activate with the
// reparse-point error. A symlinked previous.json fails earlier, with an IOException, when the file
// itself is opened.
TEST_F(PointerStoreTest, RefusesLinkedComponentDirectoriesAndALinkedDocument) {
  MakeDirectories(temp / "elsewhere/1.0.0");
  MakeDirectories(root + "/app");
  MakeSymlink(temp / "elsewhere", root + "/app/main");
  const ComponentPointerStore store(root);
  WriteFile(store.CurrentPath(), Pointer(root, "{\"app/main\": \"app/main/1.0.0\"}"));
  EXPECT_EQ(FailureOf([&] { store.Read(store.CurrentPath()); }),
            "InvalidDataException: Update paths cannot cross reparse points.");
  EXPECT_EQ(FailureOf([&] {
              store.Activate(Map({{"app/main", "app/main/1.0.0"}}));
            }),
            "InvalidDataException: Update paths cannot cross reparse points.");

  WriteFile(temp / "foreign.json", Pointer(root, "{}"));
  MakeSymlink(temp / "foreign.json", root + "/previous.json");
  EXPECT_THROW(store.Read(store.PreviousPath()), Vorn::Platform::IOException);
}

// A missing document surfaces as FileNotFoundException. Rollback without previous.json fails the
// same way and leaves current.json and the directory unchanged.
TEST_F(PointerStoreTest, MissingDocumentsFailAsMissingFiles) {
  const ComponentPointerStore store(root);
  EXPECT_THROW(store.Read(store.CurrentPath()), Vorn::Platform::FileNotFoundException);
  WriteFile(store.CurrentPath(), Pointer(root, "{}"));
  EXPECT_THROW(store.Rollback(), Vorn::Platform::FileNotFoundException);
  EXPECT_EQ(ReadFile(store.CurrentPath()), Pointer(root, "{}"));
  EXPECT_EQ(Names(root), std::vector<std::string>{"current.json"});
}

// After two activations previous holds the 1.0.0 set. Rollback copies it to current and keeps
// previous, so a second Rollback changes nothing.
TEST_F(PointerStoreTest, RollbackMakesThePreviousSetCurrentAgain) {
  const ComponentPointerStore store(root);
  store.Activate(Map({{"app/main", "app/main/1.0.0"}}));
  store.Activate(Map({{"app/main", "app/main/2.0.0"}}));
  const std::string previous = ReadFile(store.PreviousPath());

  store.Rollback();
  EXPECT_EQ(ReadFile(store.CurrentPath()), previous);
  EXPECT_EQ(ReadFile(store.PreviousPath()), previous);
  store.Rollback();
  EXPECT_EQ(ReadFile(store.CurrentPath()), previous);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"current.json", "previous.json"}));
}

TEST_F(PointerStoreTest, AFailedWriteLeavesNoTemporaryBehind) {
  const ComponentPointerStore store(root);
  // A non-empty directory at current.json's path makes the final step of the write fail.
  MakeDirectories(store.CurrentPath() + "/blocked");  // a directory where the document belongs
  EXPECT_THROW(store.Activate(Map({{"app/main", "app/main/1.0.0"}})), Vorn::Platform::IOException);
  // Only the blocking directory remains: the temporary file was removed and the directory's
  // contents were not disturbed.
  EXPECT_EQ(Names(root), std::vector<std::string>{"current.json"});
  EXPECT_EQ(Names(store.CurrentPath()), std::vector<std::string>{"blocked"});

  // "/" has no file name to write to, so AtomicWrite refuses it as invalid before touching the
  // disk.
  EXPECT_EQ(FailureOf([&] { ComponentPointerStore::AtomicWrite("/", {}); }),
            "InvalidDataException: The pointer path is invalid.");
}

TEST(ComponentPointerStore, ConstructorRequiresAnInstallRoot) {
  // Whitespace-only text counts as a missing install root.
  EXPECT_EQ(FailureOf([] { ComponentPointerStore store(" \n"); }),
            "ArgumentException: The install root is required. (Parameter 'installRoot')");
  // The constructor normalizes the root: the "." segment and the trailing slash are dropped before
  // file names are appended.
  EXPECT_EQ(ComponentPointerStore("/srv/./vorn/").CurrentPath(), "/srv/vorn/current.json");
}

// MapsEqual compares install roots after resolving ".." but with letter case, and compares
// component roots exactly. It looks each left key up in the right map using the right map's
// comparison, so it is not symmetric. The folded dictionary on the right finds "app/main", but ab
// on the right cannot find "APP/MAIN".
TEST(ComponentPointerStore, MapsEqualComparesContentNotOrder) {
  const ComponentDictionary ab({{"app/main", "app/main/1"}, {"knowledge", "knowledge/2"}});
  const ComponentDictionary ba({{"knowledge", "knowledge/2"}, {"app/main", "app/main/1"}});
  const ComponentDictionary rootCase({{"app/main", "App/Main/1"}, {"knowledge", "knowledge/2"}});
  const ComponentDictionary folded({{"APP/MAIN", "app/main/1"}, {"Knowledge", "knowledge/2"}},
                                   KeyComparison::OrdinalIgnoreCase);
  const ComponentDictionary shorter({{"app/main", "app/main/1"}});
  struct Case {
    std::string name;
    ComponentMap left, right;
    bool equal;
  } cases[] = {
      {"same entries in another order", {"/i", ab}, {"/i", ba}, true},
      {"roots differing in case", {"/i", ab}, {"/i", rootCase}, false},
      {"install roots differing in case", {"/i/Vorn", ab}, {"/i/vorn", ab}, false},
      {"install roots equal once full", {"/i/x/../Vorn", ab}, {"/i/Vorn", ab}, true},
      {"another size", {"/i", ab}, {"/i", shorter}, false},
      {"looked up by the right map's comparison", {"/i", ab}, {"/i", folded}, true},
      {"the left map's comparison is not used", {"/i", folded}, {"/i", ab}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComponentPointerStore::MapsEqual(c.left, c.right), c.equal) << c.name;
  }
}

// Setting an existing key replaces its value in the key's first position. A case-ignoring
// dictionary keeps the first spelling of the key but the latest value, and Find returns null for a
// key that is absent.
TEST(ComponentDictionary, KeepsInsertionOrderAndTheFirstPlaceOfARepeatedKey) {
  ComponentDictionary exact;
  exact.Set("b", "b/1");
  exact.Set("a", "a/1");
  exact.Set("B", "B/1");
  exact.Set("b", "b/2");
  EXPECT_EQ(exact.Entries(),
            (std::vector<ComponentDictionary::Entry>{{"b", "b/2"}, {"a", "a/1"}, {"B", "B/1"}}));

  ComponentDictionary folded(KeyComparison::OrdinalIgnoreCase);
  folded.Set("App/Main", "App/Main/1");
  folded.Set("app/main", "app/main/2");
  EXPECT_EQ(folded.Entries(),
            (std::vector<ComponentDictionary::Entry>{{"App/Main", "app/main/2"}}));
  ASSERT_NE(folded.Find("APP/MAIN"), nullptr);
  EXPECT_EQ(exact.Find("A"), nullptr);
}

// Found by the pointer fuzz target: the path rules refused these roots as argument errors.
TEST_F(PointerStoreTest, AnEmptyOrNulHoldingInstallRootIsAnotherInstallRoot) {
  const ComponentPointerStore store(root);
  for (const std::string& documentRoot : {std::string(""), root + "\\u0000"}) {
    WriteFile(store.CurrentPath(),
              "{\r\n  \"installRoot\": \"" + documentRoot +
                  "\",\r\n  \"components\": {\r\n    \"app/main\": \"app/main/1.4.0\"\r\n  }\r\n}");
    EXPECT_EQ(FailureOf([&] { store.Read(store.CurrentPath()); }), Foreign) << documentRoot;
  }
}
