/*
 * Tests DataCompatibilityPlanner::Create, which weighs a release manifest's per-file compatibility
 * rules against the user-data schema state recorded on the machine, and also tests
 * IsManagedFileName. ReleaseWith and Recorded build both sides from plain lists. FailureOf turns
 * an InvalidDataException from Create into its message, or into an empty text when Create
 * succeeds, so one table can hold both outcomes. The tests pin the version range gate, which
 * migration ids are planned, the order in which files are examined, which failure is reported
 * first, and which file names count as managed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Planning/DataCompatibilityPlanner.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::InvalidDataException;

namespace {

// One release rule for one file name. As the cases read it, an entry's brace order is minimum
// version, maximum version, target version, then migration ids.
struct Rule {
  std::string name;
  DataCompatibilityEntry entry;
};

// TryAdd is wrapped in EXPECT_TRUE so that a duplicate name in a test's rule list fails the test
// instead of being dropped quietly.
ReleaseManifest ReleaseWith(const std::vector<Rule>& rules) {
  ReleaseManifest manifest;
  for (const auto& rule : rules) {
    EXPECT_TRUE(manifest.DataCompatibility.Files.TryAdd(rule.name, rule.entry));
  }
  return manifest;
}

// A recorded UserDataSchemaEntry is read in brace order as the current version and then the ids
// already applied.
UserDataSchemaState Recorded(
    const std::vector<std::pair<std::string, UserDataSchemaEntry>>& files) {
  UserDataSchemaState state;
  for (const auto& [name, entry] : files) EXPECT_TRUE(state.Files.TryAdd(name, entry));
  return state;
}

// Only InvalidDataException is caught, so any other exception from Create escapes and fails the
// calling test. The table test calls Create a second time to read the plan when this returns an
// empty text.
std::string FailureOf(const ReleaseManifest& remote, const UserDataSchemaState& local) {
  try {
    DataCompatibilityPlanner::Create(remote, local);
  } catch (const InvalidDataException& e) {
    return e.Message();
  }
  return "";
}

}  // namespace

TEST(DataCompatibilityPlanner, PlansNothingForAReleaseWithoutRules) {
  // The recorded entry matches no rule, so a release with no rules yields an empty migration list
  // whatever the local state holds.
  const auto local = Recorded({{"vorn.env", {7, {"x"}}}});
  EXPECT_TRUE(DataCompatibilityPlanner::Create(ReleaseWith({}), local).Migrations.empty());
}

TEST(DataCompatibilityPlanner, GatesOnTheRangeAndPlansUpToTheTarget) {
  // Shared rule: minimum 1, maximum 3, target 2. A recorded version of 1 lies in range and below
  // the target, so it plans 1 to 2 with both ids. A recorded version of 3 is in range but above
  // the target, so nothing is planned. A recorded version of 4 falls outside the range and fails.
  const DataCompatibilityEntry rule{1, 3, 2, {"split-keys", "move-keys"}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, UserDataSchemaEntry>> local;
    DataCompatibilityEntry rule;
    std::string failure;
    std::vector<PlannedDataMigration> planned;
  } cases[] = {
      {"missing entry counts as 0, below a minimum of 1",
       {},
       rule,
       "The local schema for 'vorn.env' is not supported by this release.",
       {}},
      {"missing entry with minimum 0 plans every id",
       {},
       {0, 2, 2, {"a", "b"}},
       "",
       {{"vorn.env", 0, 2, {"a", "b"}}}},
      {"at the minimum",
       {{"vorn.env", {1, {}}}},
       rule,
       "",
       {{"vorn.env", 1, 2, {"split-keys", "move-keys"}}}},
      {"at the maximum, above the target: no downgrade", {{"vorn.env", {3, {}}}}, rule, "", {}},
      {"at the target", {{"vorn.env", {2, {}}}}, rule, "", {}},
      {"above the maximum",
       {{"vorn.env", {4, {}}}},
       rule,
       "The local schema for 'vorn.env' is not supported by this release.",
       {}},
      {"applied ids are left out, keeping the release's order",
       {{"vorn.env", {1, {"move-keys", "other"}}}},
       rule,
       "",
       {{"vorn.env", 1, 2, {"split-keys"}}}},
      {"all applied still plans, with no ids",
       {{"vorn.env", {1, {"move-keys", "split-keys"}}}},
       rule,
       "",
       {{"vorn.env", 1, 2, {}}}},
      {"applied ids match with regard to case",
       {{"vorn.env", {1, {"Move-Keys"}}}},
       rule,
       "",
       {{"vorn.env", 1, 2, {"split-keys", "move-keys"}}}},
      {"recorded names match without regard to case; the plan spells the release's way",
       {{"Vorn.env", {1, {}}}},
       rule,
       "",
       {{"vorn.env", 1, 2, {"split-keys", "move-keys"}}}},
      {"negative recorded version",
       {{"vorn.env", {-1, {}}}},
       {0, 1, 1, {}},
       "The local schema for 'vorn.env' is not supported by this release.",
       {}},
  };
  // Each case puts its single rule on vorn.env. The plan is compared only when no failure is
  // expected, because Create would throw again otherwise.
  for (const auto& c : cases) {
    const auto remote = ReleaseWith({{"vorn.env", c.rule}});
    const auto local = Recorded(c.local);
    EXPECT_EQ(FailureOf(remote, local), c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(DataCompatibilityPlanner::Create(remote, local).Migrations, c.planned) << c.name;
    }
  }
}

// The names are chosen so that three orders differ. Byte order puts 'V' (0x56) before 'a' (0x61)
// before 'v' (0x76), giving Visual, activity, vorn. Case-blind order would give activity first,
// and document order starts with vorn.
TEST(DataCompatibilityPlanner, ExaminesFilesInOrdinalOrderOfTheirNames) {
  // Upper case sorts before lower case in byte order, whatever the document order.
  const auto remote = ReleaseWith({{"vorn.env", {0, 5, 5, {"v"}}},
                                   {"Visual-watch.json", {0, 5, 1, {}}},
                                   {"activity-preferences.json", {0, 5, 3, {"a"}}}});
  // With nothing recorded, each file counts as version 0. That is within 0..5 and below each
  // target, so all three files are planned.
  const auto plan = DataCompatibilityPlanner::Create(remote, Recorded({}));
  std::vector<std::string> order;
  for (const auto& m : plan.Migrations) order.push_back(m.FileName);
  EXPECT_EQ(order, (std::vector<std::string>{"Visual-watch.json", "activity-preferences.json",
                                             "vorn.env"}));

  // Both out of range: the one that sorts first is named.
  const auto failing =
      ReleaseWith({{"vorn.env", {1, 2, 2, {}}}, {"activity-preferences.json", {1, 2, 2, {}}}});
  // Both rules need at least version 1 and nothing is recorded, so both fail. The message names
  // activity-preferences.json, the one examined first.
  EXPECT_EQ(FailureOf(failing, Recorded({})),
            "The local schema for 'activity-preferences.json' is not supported by this release.");
}

// Managed names are matched as whole bare file names without regard to case. Any path separator,
// parent segment, trailing slash, extra suffix, space or empty text disqualifies a name.
TEST(DataCompatibilityPlanner, KnowsTheNineManagedFileNames) {
  struct Case {
    std::string name;
    bool managed;
  } cases[] = {
      {"vorn.env", true},
      {"VORN.ENV", true},
      {"update-session.json", true},
      {"internal-seed-state.json", true},
      {"Relationship-Profiles.JSON", true},
      {"user-data-schema.json", false},
      {"app/vorn.env", false},
      {"..\\vorn.env", false},
      {"vorn.env/", false},
      {"vorn.env.bak", false},
      {" vorn.env", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataCompatibilityPlanner::IsManagedFileName(c.name), c.managed) << c.name;
  }
  // Every name in the published ManagedFileNames list must itself pass IsManagedFileName.
  for (const auto name : DataCompatibilityPlanner::ManagedFileNames) {
    EXPECT_TRUE(DataCompatibilityPlanner::IsManagedFileName(name)) << name;
  }
}
