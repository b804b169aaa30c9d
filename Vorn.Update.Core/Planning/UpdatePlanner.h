#pragma once

#include "Vorn.Update.Core/Manifest/ReleaseManifest.h"
#include "Vorn.Update.Core/Planning/InstallState.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"

// Decides what an update has to do by comparing a verified release with the installed state
// the scanner has just established. For each component of the release, in ordinal order of
// its name: the release's version installed and intact is left alone; the release's version
// installed but different (a file missing, other content, a surplus file) stops the update,
// because an active version is never repaired in place; any other version is planned for
// assembly, with one download per content that no installed file already has.
namespace Vorn::Update::Core::UpdatePlanner {

// Pure: reads its arguments only.
//
// A component counts as intact when every release file has an installed file of that
// component under the same path (letter case aside) with exactly the same SHA-256, and the
// component has no other installed file; sizes and write times are not compared. Versions
// compare as exact text ("1.2.0" is not "1.2.00").
//
// Throws ComponentRepairRequiredException for the first component in name order that is
// installed in the release's version but not intact; ArgumentException when two installed
// files of one release component have paths equal without regard to case (never so in a
// scanned state); OverflowException when the download sizes do not fit in 64 bits.
UpdatePlan Create(const ReleaseManifest& remote, const InstallState& local);

}  // namespace Vorn::Update::Core::UpdatePlanner
