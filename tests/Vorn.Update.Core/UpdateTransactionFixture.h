#pragma once

// Install trees, plans and disk snapshots shared by the update transaction's suites.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/ComponentMap.h"
#include "Vorn.Update.Core/ComponentPointerStore.h"
#include "Vorn.Update.Core/PlannedComponent.h"
#include "Vorn.Update.Core/UpdateJournal.h"
#include "Vorn.Update.Core/UpdateLayout.h"
#include "Vorn.Update.Core/UpdatePlan.h"

namespace Vorn::Testing::Transactions {

using Vorn::Update::Core::ComponentDictionary;
using Vorn::Update::Core::ComponentMap;
using Vorn::Update::Core::ComponentPointerStore;
using Vorn::Update::Core::KeyComparison;
using Vorn::Update::Core::PlannedComponent;
using Vorn::Update::Core::PlannedDownload;
using Vorn::Update::Core::ReleaseFile;
using Vorn::Update::Core::UpdatePlan;

// Relative path to file content, in order.
using Files = std::vector<std::pair<std::string, std::string>>;

inline std::string Sha256Of(const std::string& text) {
  return Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::Sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

inline std::string StoreUrl(const std::string& hash) {
  return "files/sha256/" + hash.substr(0, 2) + "/" + hash;
}

inline void WriteFiles(const std::string& root, const Files& files) {
  for (const auto& [relative, content] : files) {
    const std::string path = root + "/" + relative;
    MakeDirectories(std::filesystem::path(path).parent_path().string());
    WriteFile(path, content);
  }
}

inline PlannedComponent Component(const std::string& name, const std::string& version,
                                  const Files& files) {
  PlannedComponent component{name, version, {}, {}};
  for (const auto& [relative, content] : files) {
    const std::string hash = Sha256Of(content);
    component.Files.push_back(ReleaseFile{.Path = name + "/" + version + "/" + relative,
                                          .Component = name,
                                          .Size = static_cast<std::int64_t>(content.size()),
                                          .Sha256 = hash,
                                          .Url = StoreUrl(hash)});
  }
  return component;
}

// A download of `content`, reported under the release path `path`.
inline PlannedDownload Download(const std::string& path, const std::string& content) {
  const std::string hash = Sha256Of(content);
  return PlannedDownload{.Path = path,
                         .Size = static_cast<std::int64_t>(content.size()),
                         .Sha256 = hash,
                         .Url = StoreUrl(hash)};
}

inline UpdatePlan Plan(std::vector<PlannedComponent> components,
                       std::vector<PlannedDownload> downloads) {
  UpdatePlan plan{"2.0.0", std::move(downloads), std::move(components), 0};
  for (const auto& download : plan.Downloads) plan.DownloadBytes += download.Size;
  return plan;
}

inline ComponentMap MapOf(const std::string& installRoot,
                          const std::vector<std::pair<std::string, std::string>>& roots) {
  ComponentMap map{installRoot, ComponentDictionary(KeyComparison::Ordinal)};
  for (const auto& [name, root] : roots) map.Components.Set(name, root);
  return map;
}

inline void WritePointer(const std::string& path, const ComponentMap& map) {
  ComponentPointerStore::AtomicWrite(path, ComponentPointerStore::Serialize(map));
}

// Serves `content` at its file store address under "/upload/".
inline void ServeContent(ScriptedHttpServer& server, const std::string& content) {
  server.Serve("/upload/" + StoreUrl(Sha256Of(content)), ScriptedResponse::Ok(content));
}

// Every entry below `root` (relative path to content; directories as "<dir>", links as
// "<link>" and their target); absent when the root is not there.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) return snapshot;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      snapshot[relative] = "<link>" + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      snapshot[relative] = "<dir>";
    } else {
      snapshot[relative] = ReadFile(entry.path().string());
    }
  }
  return snapshot;
}

// The paths of the entries that one snapshot holds and the other does not, or holds
// otherwise (removed and changed ones first, then added ones): readable where a comparison of
// whole snapshots would print every byte.
inline std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      paths.push_back("removed " + path);
    } else if (now->second != content) {
      paths.push_back("changed " + path);
    }
  }
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) paths.push_back("added " + path);
  }
  return paths;
}

// The entries of `snapshot` whose path begins with `prefix`.
inline Snapshot Under(const Snapshot& snapshot, const std::string& prefix) {
  Snapshot part;
  for (const auto& [path, content] : snapshot) {
    if (path == prefix || path.starts_with(prefix + "/")) part.emplace(path, content);
  }
  return part;
}

// The ids of the journals in the install root's journal directory.
inline std::vector<std::string> JournalIds(const std::string& installRoot) {
  std::vector<std::string> ids;
  const std::string directory = installRoot + "/update/transactions";
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) return ids;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json") && name.front() != '.')
      ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The mutating calls the platform layer makes while the object lives.
class MutationCounter {
 public:
  MutationCounter()
      : previous_(Vorn::Platform::FileSystem::SetMutationObserver(
            [this](Vorn::Platform::FileSystem::Mutation, std::string_view path) {
              paths_.emplace_back(path);
            })) {}
  ~MutationCounter() { Vorn::Platform::FileSystem::SetMutationObserver(std::move(previous_)); }
  MutationCounter(const MutationCounter&) = delete;
  MutationCounter& operator=(const MutationCounter&) = delete;

  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  Vorn::Platform::FileSystem::MutationObserver previous_;
};

}  // namespace Vorn::Testing::Transactions
