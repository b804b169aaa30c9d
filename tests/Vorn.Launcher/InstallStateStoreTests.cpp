/*
 * Exercises InstallStateStore over a temporary installation, reading and writing
 * install/update/install-state.json through the physical file system. Without a document, Read
 * builds the state from the version and component map it is given and writes nothing; with one,
 * the document's contents win. Write emits compact JSON in a fixed member order that reads back
 * equal to the tick. Other tests cover refused documents, the static CurrentVersions and the
 * removal of leftover temporaries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/InstallStateStore.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Platform/Clock.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;
using Vorn::Platform::UtcTime;
using Vorn::Update::Core::ComponentDictionary;
using Vorn::Update::Core::ComponentMap;
using Vorn::Update::Core::InstalledFile;
using Vorn::Update::Core::InstallState;
using Vorn::Update::Core::KeyComparison;

namespace {

// Builds a time from calendar fields plus sub-second ticks; the expected output below writes
// 1'234'500 ticks as ".12345".
UtcTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ticks) {
  using namespace std::chrono;
  return UtcTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
         Vorn::Platform::Ticks{ticks};
}

class InstallStateStoreTest : public ::testing::Test {
 protected:
  std::string StatePath() const { return temp / "install/update/install-state.json"; }
  void WriteState(const std::string& json) const {
    MakeDirectories(temp / "install/update");
    WriteFile(StatePath(), json);
  }
  // Each component root ends in its version segment, such as "app/main/1.4.0".
  ComponentMap Current() const {
    return ComponentMap{temp / "install",
                        ComponentDictionary({{"app/main", "app/main/1.4.0"},
                                             {"runtime/electron", "runtime/electron/33.2.1"}},
                                            KeyComparison::Ordinal)};
  }

  TempDirectory temp;
  // Declared after temp, so the store is built from an existing temporary root.
  InstallStateStore store{temp / "install", std::make_shared<PhysicalLauncherFileSystem>()};
};

}  // namespace

TEST_F(InstallStateStoreTest, WithoutADocumentDerivesTheStateFromTheArgumentsAndWritesNothing) {
  const InstallState state = store.Read("1.4.0", Current());
  EXPECT_EQ(state.ProductVersion, "1.4.0");
  ASSERT_EQ(state.Components.size(), 2u);
  // The upper-case lookup succeeds though the map passed in is ordinal, so the derived state
  // compares component keys ignoring case.
  ASSERT_NE(state.Components.Find("APP/MAIN"), nullptr);
  EXPECT_EQ(*state.Components.Find("APP/MAIN"), "1.4.0");
  EXPECT_EQ(*state.Components.Find("runtime/electron"), "33.2.1");
  EXPECT_TRUE(state.Files.empty());
  // Reading with no document must not create the update directory.
  EXPECT_FALSE(PathExists(temp / "install/update"));
}

// Trailing zeros of the fraction are dropped: 1'234'500 ticks give ".12345", and zero ticks give
// no fraction or dot at all, each with a "Z" suffix.
TEST_F(InstallStateStoreTest, WritesExactBytesWithTheFractionTrimmedAndReadsThemBackToTheTick) {
  InstallState state{"1.4.0", {}, {}};
  state.Components.Add("app/main", "1.4.0");
  state.Components.Add("runtime/electron", "33.2.1");
  state.Files.push_back(InstalledFile{.Path = "app/main/1.4.0/index.js",
                                      .Component = "app/main",
                                      .Size = 12,
                                      .Sha256 = std::string(64, 'a'),
                                      .LastWriteTimeUtc = At(2026, 12, 15, 6, 33, 13, 1'234'500)});
  state.Files.push_back(InstalledFile{.Path = "runtime/electron/33.2.1/electron.exe",
                                      .Component = "runtime/electron",
                                      .Size = 0,
                                      .Sha256 = std::string(64, 'b'),
                                      .LastWriteTimeUtc = At(2026, 1, 2, 3, 4, 5, 0)});
  store.Write(state);
  // The exact bytes pin member order, no whitespace and the files in the order they were added.
  EXPECT_EQ(ReadFile(StatePath()),
            "{\"productVersion\":\"1.4.0\",\"components\":{\"app/main\":\"1.4.0\","
            "\"runtime/electron\":\"33.2.1\"},\"files\":[{\"path\":\"app/main/1.4.0/index.js\","
            "\"component\":\"app/main\",\"size\":12,\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"lastWriteTimeUtc\":\"2026-12-15T06:33:13.12345Z\"},{\"path\":"
                "\"runtime/electron/33.2.1/electron.exe\",\"component\":\"runtime/electron\","
                "\"size\":0,\"sha256\":\"" +
                std::string(64, 'b') + "\",\"lastWriteTimeUtc\":\"2026-01-02T03:04:05Z\"}]}");
  // The document's own version wins over the one passed in.
  EXPECT_EQ(store.Read("9.9.9", Current()), state);
}

TEST_F(InstallStateStoreTest, AMissingWriteTimeIsTheEarliestTimeAndSurvivesARewrite) {
  // A file entry with only a path, plus unknown members at both levels, is accepted; the unknown
  // members are ignored.
  WriteState(
      "{\"productVersion\":\"1.0.0\",\"components\":{},\"files\":[{\"path\":\"a/1/x\","
      "\"unknown\":true}],\"extra\":1}");
  const InstallState state = store.Read("2.0.0", Current());
  ASSERT_EQ(state.Files.size(), 1u);
  // A missing time reads as the earliest time and a missing size as zero, and the earliest time is
  // written back as "0001-01-01T00:00:00Z".
  EXPECT_EQ(state.Files[0].LastWriteTimeUtc, Vorn::Platform::EarliestUtcTime());
  EXPECT_EQ(state.Files[0].Size, 0);
  store.Write(state);
  EXPECT_NE(ReadFile(StatePath()).find("\"lastWriteTimeUtc\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_EQ(store.Read("2.0.0", Current()), state);
}

// Structural gaps give an InvalidDataException: null is "empty", while missing files, a blank
// version, null components and a null file entry are "invalid". Keys differing only in case clash,
// so a document's components are compared ignoring case.
TEST_F(InstallStateStoreTest, RefusesDocumentsThatCannotBeAnInstallState) {
  struct Case {
    const char* json;
    const char* failure;
  } cases[] = {
      {"null", "InvalidDataException: The install state is empty."},
      {"{\"productVersion\":\"1.0.0\",\"components\":{}}",
       "InvalidDataException: The install state is invalid."},
      {"{\"productVersion\":\" \",\"components\":{},\"files\":[]}",
       "InvalidDataException: The install state is invalid."},
      {"{\"productVersion\":\"1.0.0\",\"components\":null,\"files\":[]}",
       "InvalidDataException: The install state is invalid."},
      {"{\"productVersion\":\"1.0.0\",\"components\":{},\"files\":[null]}",
       "InvalidDataException: The install state is invalid."},
      {"{\"productVersion\":\"1.0.0\",\"components\":{\"app/main\":\"1\",\"APP/MAIN\":\"2\"},"
       "\"files\":[]}",
       "ArgumentException: An item with the same key has already been added. Key: APP/MAIN"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the cases do not affect each other.
    WriteState(c.json);
    EXPECT_EQ(FailureOf([&] { store.Read("1.0.0", Current()); }), c.failure) << c.json;
  }
  // Syntax and type errors are the reader's own.
  for (const char* json :
       {"{\"productVersion\":\"1.0.0\",}",
        "{\"productVersion\":\"1.0.0\",\"components\":{},\"files\":[{\"size\":\"1\"}]}",
        "{\"productVersion\":\"1.0.0\",\"components\":{},\"files\":[{"
        "\"lastWriteTimeUtc\":\"yesterday\"}]}"}) {
    // A trailing comma, a size given as a string and an unparsable time are left to the JSON
    // reader and surface as JsonException.
    WriteState(json);
    EXPECT_TRUE(FailureOf([&] { store.Read("1.0.0", Current()); }).starts_with("JsonException: "))
        << json;
  }
}

TEST(InstallStateStore, CurrentVersionsTakeTheVersionPartOfEachRoot) {
  const ComponentMap map{
      "/i", ComponentDictionary({{"app/main", "app/main/1.4.0"}, {"knowledge", "knowledge/2026.1"}},
                                KeyComparison::Ordinal)};
  // Takes the last path segment of each root, so "knowledge/2026.1" gives "2026.1"; the entries
  // keep the map's order.
  const auto versions = InstallStateStore::CurrentVersions(map);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.Entries()[0], (std::pair<std::string, std::string>{"app/main", "1.4.0"}));
  EXPECT_EQ(versions.Entries()[1], (std::pair<std::string, std::string>{"knowledge", "2026.1"}));
}

TEST_F(InstallStateStoreTest, AWriteFirstRemovesTheTemporariesOfEarlierWritesCutShort) {
  MakeDirectories(temp / "install/update");
  const std::string leftover = ".install-state.json.0123456789abcdef0123456789abcdef.tmp";
  WriteFile(temp / ("install/update/" + leftover), "{\"productVer");
  WriteFile(temp / "install/update/.current.json.0123456789abcdef0123456789abcdef.tmp", "");
  // Only temporaries named after install-state.json are removed; the one named after current.json
  // is left, as is the new document.
  store.Write(InstallState{"1.4.0", {}, {}});
  EXPECT_EQ(Names(temp / "install/update"),
            (std::vector<std::string>{".current.json.0123456789abcdef0123456789abcdef.tmp",
                                      "install-state.json"}));
}
