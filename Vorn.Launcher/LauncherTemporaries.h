#pragma once

// The hidden temporary files that the launcher's atomic writes of its documents leave when
// the process is killed between the temporary's creation and its rename: the write deletes
// its own temporary in every outcome it lives to see, but not after a SIGKILL or a power
// cut. Nothing else ever removes them, so they are removed where the launcher next holds
// the lease: before the next write of the same document, at the start of "update" and in
// the cold recovery of "launch".

#include <string_view>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherLog.h"

namespace Vorn::Launcher::LauncherTemporaries {

// Deletes, beside the document at `documentPath`, every regular file whose name the atomic
// write's temporary rule made for that document's name (".", the name, ".", 32 lower-case
// hex digits, ".tmp"); a link, a directory or a special file so named stays, and so does
// every other name (the application's own temporaries among them). A missing directory, or
// one that is a link, is nothing to do. Best effort: each failure is written to `log` (when
// there is one) as "launcher-temporary" with the document's name and the failure's kind,
// and never reaches the caller.
void RemoveLeftovers(std::string_view documentPath, ILauncherFileSystem& fileSystem,
                     ILauncherLog* log) noexcept;

}  // namespace Vorn::Launcher::LauncherTemporaries
