/*
 * Checks the store that keeps rejected versions in a JSON document under the install root's update
 * directory. It covers reading and adding on the real file system, the exact text written and the
 * order of entries, exact version matching, and how damaged documents fail. Each test gets a fresh
 * temporary directory from the fixture. WriteState plants a document at the same path the store
 * uses, so a test can set up any state on disk before it calls Read or Add.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Support/Failure.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RejectedVersionStore.h"

using namespace Vorn::Launcher;
using namespace Vorn::Testing;

namespace {

class RejectedVersionStoreTest : public ::testing::Test {
 protected:
  // The path the store is expected to use: the install root it was given plus
  // update/rejected-versions.json. Tests compare its bytes with exact JSON text.
  std::string StatePath() const { return temp / "install/update/rejected-versions.json"; }
  void WriteState(const std::string& json) const {
    // The update directory is created first, because a fresh install root has none and a first
    // Read creates nothing.
    MakeDirectories(temp / "install/update");
    WriteFile(StatePath(), json);
  }

  TempDirectory temp;
  // Declared after temp, so the store is built from a temporary path that already exists. The
  // physical file system sends every read and write to the disk.
  RejectedVersionStore store{temp / "install", std::make_shared<PhysicalLauncherFileSystem>()};
};

}  // namespace

TEST_F(RejectedVersionStoreTest, StartsEmptyWithoutCreatingAFileAndAddsInOrderOfFirstRejection) {
  EXPECT_EQ(store.Read().size(), 0u);
  EXPECT_FALSE(PathExists(temp / "install/update"));

  store.Add("1.1.0", "health-supervision-failed");
  // The first Add creates the directory and writes compact JSON, with no spaces and no trailing
  // newline.
  EXPECT_EQ(ReadFile(StatePath()), "{\"versions\":{\"1.1.0\":\"health-supervision-failed\"}}");
  store.Add("1.2.0", "health-supervision-failed");
  // Rejected again with another cause: the cause changes, the place does not.
  store.Add("1.1.0", "other");
  // 1.1.0 keeps first place although it was added last; only its cause changes, to other.
  EXPECT_EQ(ReadFile(StatePath()),
            "{\"versions\":{\"1.1.0\":\"other\",\"1.2.0\":\"health-supervision-failed\"}}");
  const RejectedVersionMap versions = store.Read();
  EXPECT_TRUE(versions.Contains("1.2.0"));
  // Versions match character for character.
  EXPECT_FALSE(versions.Contains("1.2.0 "));
  // A document written outside the store is read back as it stands, and letter case counts:
  // 1.0.0-RC is found, 1.0.0-rc is not.
  WriteState("{\"versions\":{\"1.0.0-RC\":\"x\"}}");
  EXPECT_TRUE(store.Read().Contains("1.0.0-RC"));
  EXPECT_FALSE(store.Read().Contains("1.0.0-rc"));
}

TEST_F(RejectedVersionStoreTest, RefusesDamagedDocumentsAndNeverWritesOverThem) {
  struct Case {
    const char* json;
    const char* failure;
  } cases[] = {
      {"null", "InvalidDataException: The rejected-version state is empty."},
      // Not invalid data: the map is copied from a missing one.
      {"{}", "ArgumentNullException: Value cannot be null. (Parameter 'dictionary')"},
      {"{\"versions\":null}",
       "ArgumentNullException: Value cannot be null. (Parameter 'dictionary')"},
  };
  for (const auto& c : cases) {
    WriteState(c.json);
    // Read and Add both throw the same failure, written as the exception type, a colon and its
    // message.
    EXPECT_EQ(FailureOf([&] { store.Read(); }), c.failure) << c.json;
    EXPECT_EQ(FailureOf([&] { store.Add("2.0.0", "health-supervision-failed"); }), c.failure);
    // The damaged bytes are left exactly as they were, so a failed Add never overwrites the
    // document.
    EXPECT_EQ(ReadFile(StatePath()), c.json);
  }
  // A wrong value type, an array in place of the map and truncated JSON all fail while parsing;
  // only the JsonException prefix is compared.
  for (const char* json : {"{\"versions\":{\"1.0.0\":1}}", "{\"versions\":[]}", "{"}) {
    WriteState(json);
    EXPECT_TRUE(FailureOf([&] { store.Add("2.0.0", "x"); }).starts_with("JsonException: ")) << json;
    EXPECT_EQ(ReadFile(StatePath()), json);
  }
}
