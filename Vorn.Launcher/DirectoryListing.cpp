/*
 * Lists the entries of one directory whose names end in a suffix, leaving out subdirectories. A
 * path that cannot be found, or that is neither a directory nor a reparse point, gives no list at
 * all rather than an empty one.
 */
#include "Vorn.Launcher/DirectoryListing.h"

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::DirectoryListing {

std::optional<std::vector<std::string>> FilesEndingWith(std::string_view directory,
                                                        std::string_view suffix) {
  const auto query = FileSystem::QueryAttributes(directory);
  // Every status other than Found gives absent, so a failed query looks the same to the caller as
  // a missing directory.
  if (query.Status != FileSystem::AttributeStatus::Found) return std::nullopt;
  if (!query.Attributes.IsDirectory() && !query.Attributes.IsReparsePoint()) return std::nullopt;
  // A link in place of the directory is not listed through: the listing refuses it.
  std::vector<std::string> names;
  for (const auto& entry : FileSystem::ListDirectory(directory)) {
    if (entry.Kind == FileSystem::FileKind::Directory) continue;
    // The suffix test ignores case: with suffix ".json", "State.JSON" is kept.
    if (Vorn::Platform::Text::EndsWithIgnoreCase(entry.Name, suffix)) names.push_back(entry.Name);
  }
  return names;
}

}  // namespace Vorn::Launcher::DirectoryListing
