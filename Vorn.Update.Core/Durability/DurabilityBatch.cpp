#include "Vorn.Update.Core/Durability/DurabilityBatch.h"

#include <iterator>
#include <utility>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;

void DurabilityBatch::AddFile(std::string path) {
  if (seenFiles_.insert(path).second) files_.push_back(std::move(path));
}

void DurabilityBatch::AddDirectory(std::string path) { directories_.insert(std::move(path)); }

void DurabilityBatch::Flush() {
  // fsync works through any descriptor of the file, so a read-only one serves; it also
  // covers what an earlier process wrote to a file that this one only renamed.
  for (const std::string& file : files_) FileSystem::File::OpenForRead(file).Sync();
  files_.clear();
  seenFiles_.clear();
  // A parent sorts before its children, so the reverse order syncs a directory after the
  // directories below it that it names.
  while (!directories_.empty()) {
    const auto deepest = std::prev(directories_.end());
    FileSystem::FsyncDirectory(*deepest);
    directories_.erase(deepest);
  }
}

}  // namespace Vorn::Update::Core
