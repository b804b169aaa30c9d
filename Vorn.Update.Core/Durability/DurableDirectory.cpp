#include "Vorn.Update.Core/Durability/DurableDirectory.h"

#include <string>
#include <vector>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Update::Core::DurableDirectory {

namespace FileSystem = Platform::FileSystem;

bool CreateDirectory(std::string_view path) {
  const std::string full = FileSystem::GetFullPath(path);
  if (!FileSystem::CreateDirectory(full)) return false;
  FileSystem::FsyncDirectory(FileSystem::GetDirectoryName(full));
  return true;
}

void CreateDirectories(std::string_view path) {
  // The missing directories, from the deepest up to the first entry that exists.
  std::vector<std::string> missing;
  std::string current = FileSystem::GetFullPath(path);
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (current != "/") {
    const auto query = FileSystem::QueryAttributes(current);
    if (query.Status != FileSystem::AttributeStatus::FileMissing &&
        query.Status != FileSystem::AttributeStatus::DirectoryMissing) {
      break;
    }
    missing.push_back(current);
    current = FileSystem::GetDirectoryName(current);
  }
  // That entry must be a directory itself: a link there would have mkdir build the new
  // directories wherever it points, a file would fail below with a less telling error.
  FileSystem::CreateDirectories(current);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) CreateDirectory(*it);
}

}  // namespace Vorn::Update::Core::DurableDirectory
