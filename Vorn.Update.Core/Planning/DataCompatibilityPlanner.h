#pragma once

#include <array>
#include <string_view>

#include "Vorn.Update.Core/Manifest/DataCompatibility.h"
#include "Vorn.Update.Core/Manifest/ReleaseManifest.h"
#include "Vorn.Update.Core/Paths/ManagedUserDataFiles.h"

// Compares a release's user-data schema rules with the schema state the application
// recorded, before an update is planned: a file whose recorded version the release cannot
// take stops the update; every file below the release's target gets the migrations the
// release would still have to apply.
namespace Vorn::Update::Core::DataCompatibilityPlanner {

// The user-data files a release may declare rules for.
inline constexpr const auto& ManagedFileNames = ManagedUserDataFiles::RuleFileNames;

// True when the name holds no '/' or '\' and is a managed file name without regard to case.
bool IsManagedFileName(std::string_view fileName) noexcept;

// The files are examined in ordinal order of their names; the first whose recorded schema
// version (0 when nothing is recorded) lies outside the release's range throws
// InvalidDataException "The local schema for '<name>' is not supported by this release.".
DataCompatibilityPlan Create(const ReleaseManifest& remote, const UserDataSchemaState& local);

}  // namespace Vorn::Update::Core::DataCompatibilityPlanner
