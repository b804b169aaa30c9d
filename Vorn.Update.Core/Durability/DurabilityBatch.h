#pragma once

// Many files and directory entries made durable in one pass before the journal phase that
// records them, instead of one flush after each file. Each file's write-back is started as
// the file is finished (File::StartWriteBack), so that by the time the pass runs most of the
// data is already on its way and each fsync mostly waits for the device's flush alone. Until
// the pass has run nothing added here may be relied on: a power cut may take any of it, and
// recovery deletes whatever the journal does not yet vouch for.

#include <set>
#include <string>
#include <vector>

namespace Vorn::Update::Core {

class DurabilityBatch {
 public:
  // A file whose data and metadata must be on the disk after the next Flush.
  void AddFile(std::string path);
  // A directory whose entries changed (created, renamed or deleted).
  void AddDirectory(std::string path);

  // fsyncs every file added since the last flush, in the order added, then every directory,
  // the deepest first; each once. What was flushed is forgotten; a failure propagates and
  // leaves the directories, and the files if any of them failed, to a later flush.
  void Flush();

 private:
  std::vector<std::string> files_;
  std::set<std::string> seenFiles_;
  std::set<std::string> directories_;
};

}  // namespace Vorn::Update::Core
