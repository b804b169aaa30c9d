#pragma once

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Update.Core/Planning/InstallState.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

// Establishes what is really on disk: walks the version directory of every active component,
// hashes every file in it and returns a fresh installed state. Writes nothing and keeps
// nothing between calls; every failure ends the whole scan.
namespace Vorn::Update::Core::InstallScanner {

// Scans the components of `current` (a validated pointer map) in ordinal order of their
// names; of `recorded` only the product version is used, and the result carries it
// unchanged.
//
// Each component root must be a valid release path ("app/main/1.4.0") made of the component
// name and one version segment ("The current component map has invalid ownership."); two
// names equal without regard to case fail with "The current component map contains
// duplicates.". A missing version directory is no failure: the component keeps its version
// and contributes no files.
//
// Inside a version directory every entry is judged from lstat before it is opened: a link,
// even one that points inside the component, is "Installed components cannot contain
// reparse points."; a FIFO, socket or device is an IOException and is never opened. A file's
// path is built from the names exactly as the directory lists them and must pass the
// component-file rules (a name holding '\' is not relative; a protected or reserved name is
// an unsafe segment, and so is a name that is not valid UTF-8, since it could not be
// recorded). Two paths equal without regard to case ("A.txt" beside "a.txt") fail with
// "Installed component paths overlap.". Files come back sorted by Path in ordinal order, each
// with its size and modification time from the open descriptor.
InstallState VerifyAsync(const ComponentMap& current, const InstallState& recorded,
                         const Platform::CancellationToken& token = {});

}  // namespace Vorn::Update::Core::InstallScanner
