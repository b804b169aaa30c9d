/*
 * Implements the schema check. IsManagedFileName matches a bare name against the managed list.
 * Create walks the release's rules in ordinal name order and throws on the first file whose
 * recorded version falls outside its range. For every other file still below its target, it
 * collects one migration entry.
 */
#include "Vorn.Update.Core/Planning/DataCompatibilityPlanner.h"

#include <algorithm>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::DataCompatibilityPlanner {

using Vorn::Platform::InvalidDataException;
namespace Text = Vorn::Platform::Text;

bool IsManagedFileName(std::string_view fileName) noexcept {
  // A name holding either separator is a path, not a managed file, so it fails before any
  // comparison.
  if (fileName.find_first_of("/\\") != std::string_view::npos) return false;
  return std::any_of(ManagedFileNames.begin(), ManagedFileNames.end(),
                     [&](std::string_view name) { return Text::EqualsIgnoreCase(name, fileName); });
}

DataCompatibilityPlan Create(const ReleaseManifest& remote, const UserDataSchemaState& local) {
  const auto& entries = remote.DataCompatibility.Files.Entries();
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ordinal byte order, so that the first failure reported does not depend on document order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].first < entries[b].first;
  });

  // Stands in for a file the application never recorded, so that file is judged by the entry's
  // default values.
  const UserDataSchemaEntry none;
  DataCompatibilityPlan plan;
  for (const std::size_t i : order) {
    const auto& [name, rule] = entries[i];
    const UserDataSchemaEntry* recorded = local.Files.Find(name);
    const UserDataSchemaEntry& current = recorded != nullptr ? *recorded : none;
    if (current.SchemaVersion < rule.MinimumSchemaVersion ||
        current.SchemaVersion > rule.MaximumSchemaVersion) {
      throw InvalidDataException("The local schema for '" + name +
                                 "' is not supported by this release.");
    }
    // A file already at or above its target, for example recorded 3 with target 3, needs nothing
    // and gets no plan entry.
    if (current.SchemaVersion >= rule.TargetSchemaVersion) continue;
    PlannedDataMigration migration{name, current.SchemaVersion, rule.TargetSchemaVersion, {}};
    // Keeps the release's order and drops ids already recorded as applied: with rule [a, b, c] and
    // recorded [b], the plan gets [a, c].
    for (const auto& id : rule.Migrations) {
      if (std::find(current.Migrations.begin(), current.Migrations.end(), id) ==
          current.Migrations.end()) {
        migration.Migrations.push_back(id);
      }
    }
    plan.Migrations.push_back(std::move(migration));
  }
  return plan;
}

}  // namespace Vorn::Update::Core::DataCompatibilityPlanner
