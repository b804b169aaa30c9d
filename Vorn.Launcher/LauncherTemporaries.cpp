/*
 * Removes the leftover temporaries of one document's atomic writes. The document's directory is
 * first checked to be a real directory, then each regular file whose temporary stem equals the
 * document's name is deleted through the launcher file system. Every failure is logged and
 * swallowed.
 */
#include "Vorn.Launcher/LauncherTemporaries.h"

#include <string>

#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Launcher::LauncherTemporaries {

namespace {

// Called only from catch blocks, since it reads std::current_exception; it swallows its own
// failures so its noexcept callers cannot terminate.
void LogFailure(ILauncherLog* log, std::string_view documentName) noexcept {
  try {
    if (log == nullptr) return;
    log->Write("launcher-temporary",
               "document=" + std::string(documentName) +
                   ";cause=" + LauncherApplication::FailureCode(std::current_exception()));
  } catch (...) {
  }
}

}  // namespace

void RemoveLeftovers(std::string_view documentPath, ILauncherFileSystem& fileSystem,
                     ILauncherLog* log) noexcept {
  std::string documentName;
  try {
    const std::string full = FileSystem::GetFullPath(documentPath);
    const std::string directory = FileSystem::GetDirectoryName(full);
    documentName = FileSystem::GetFileName(full);
    // Only the directory itself is listed: through a link it would be someone else's.
    const auto query = FileSystem::QueryAttributes(directory);
    if (query.Status != FileSystem::AttributeStatus::Found || !query.Attributes.IsDirectory()) {
      return;
    }
    for (const auto& entry : FileSystem::ListDirectory(directory)) {
      if (entry.Kind != FileSystem::FileKind::File ||
          FileSystem::TemporaryFileStem(entry.Name, ".tmp") != documentName) {
        continue;
      }
      try {
        // The file system deletes only what lstat still shows as a regular file.
        fileSystem.DeleteFile(FileSystem::CombinePath(directory, entry.Name));
      } catch (...) {
        // One failed delete is logged and the loop goes on to the remaining leftovers.
        LogFailure(log, documentName);
      }
    }
  } catch (...) {
    LogFailure(log, documentName);
  }
}

}  // namespace Vorn::Launcher::LauncherTemporaries
