#pragma once

// The application's user-data files that the updater manages, named in one leaf header so
// that the path rules, the compatibility planner and the backup store share them without
// depending on one another.

#include <array>
#include <cstddef>
#include <string_view>

namespace Vorn::Update::Core::ManagedUserDataFiles {

// The user-data files a release may declare rules for. The application's own schema
// document is deliberately not among them: no release may redefine how that one is read.
inline constexpr std::array<std::string_view, 9> RuleFileNames = {
    "vorn.env",          "activity-preferences.json",  "personality-preferences.json",
    "visual-watch.json", "update-session.json",        "conversation-history.json",
    "vorn-memory.json",  "relationship-profiles.json", "internal-seed-state.json",
};

// The application's schema document.
inline constexpr std::string_view SchemaFileName = "user-data-schema.json";

// The files that are backed up, in the order in which they are handled and recorded: the
// rule files, then the schema document. The same names are the path rules' protected file
// names, which no update path may hold as a segment in any letter case.
inline constexpr std::array<std::string_view, RuleFileNames.size() + 1> BackupFileNames = [] {
  std::array<std::string_view, RuleFileNames.size() + 1> names{};
  for (std::size_t i = 0; i < RuleFileNames.size(); ++i) names[i] = RuleFileNames[i];
  names.back() = SchemaFileName;
  return names;
}();

}  // namespace Vorn::Update::Core::ManagedUserDataFiles
