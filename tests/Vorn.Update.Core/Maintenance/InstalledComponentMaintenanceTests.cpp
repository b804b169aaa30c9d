/*
 * Checks InstalledComponentMaintenance::PruneObsolete on an install root holding three versions of
 * one component. The fixture's Activate writes pointer documents through ComponentPointerStore, so
 * two calls leave one version named as current and the one before it named as previous. Pruning
 * keeps both named versions and deletes the rest. It refuses to start when either pointer document
 * is missing or when the root is blank.
 */
#include <gtest/gtest.h>

#include <string>

#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Maintenance/InstalledComponentMaintenance.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

using namespace Vorn::Update::Core;
using namespace Vorn::Testing;

namespace {

struct MaintenanceTest : ::testing::Test {
  TempDirectory temp;
  std::string root = temp / "install";
  // Each version directory holds a main.js whose contents is its version, so a surviving file also
  // shows which tree it belongs to.
  MaintenanceTest() {
    for (const char* version : {"0.8.0", "0.9.0", "1.0.0"}) {
      MakeDirectories(root + "/app/main/" + version);
      WriteFile(root + "/app/main/" + version + "/main.js", version);
    }
  }
  void Activate(const std::string& version) const {
    ComponentPointerStore(root).Activate(
        ComponentMap{root, ComponentDictionary({{"app/main", "app/main/" + version}})});
  }
};

}  // namespace

TEST_F(MaintenanceTest, PrunesWhatNeitherPointerDocumentNames) {
  Activate("0.9.0");
  Activate("1.0.0");  // "previous.json" now names 0.9.0
  InstalledComponentMaintenance::PruneObsolete(root, {});
  EXPECT_FALSE(PathExists(root + "/app/main/0.8.0"));
  EXPECT_TRUE(PathExists(root + "/app/main/0.9.0/main.js"));
  EXPECT_TRUE(PathExists(root + "/app/main/1.0.0/main.js"));
}

TEST_F(MaintenanceTest, AMissingPointerDocumentFailsBeforeAnythingIsDeleted) {
  // No "current.json" at all.
  EXPECT_THROW(InstalledComponentMaintenance::PruneObsolete(root, {}),
               Vorn::Platform::FileNotFoundException);
  // "current.json" without "previous.json": the versions to return to are unknown.
  Activate("1.0.0");
  ASSERT_FALSE(PathExists(root + "/previous.json"));
  EXPECT_THROW(InstalledComponentMaintenance::PruneObsolete(root, {}),
               Vorn::Platform::FileNotFoundException);
  // Both failed calls must leave every version in place, including the one that no document names.
  for (const char* version : {"0.8.0", "0.9.0", "1.0.0"}) {
    EXPECT_TRUE(PathExists(root + "/app/main/" + version + "/main.js")) << version;
  }
}

TEST_F(MaintenanceTest, RequiresAnInstallRoot) {
  try {
    InstalledComponentMaintenance::PruneObsolete(" ", {});
    ADD_FAILURE() << "accepted a blank install root";
  } catch (const Vorn::Platform::ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "The install root is required.");
    EXPECT_EQ(e.ParamName(), "installRoot");
  }
}
