/*
 * Sets up the ground shared by the update transaction suites: it writes file trees, builds planned
 * components and downloads from lists of file contents, writes pointer files and lists journal
 * ids. The base fixture installs app/main and runtime/electron 1.0.0 as active, writes user data
 * next to them in a temporary directory, and serves the three contents that MainAndElectronPlan
 * downloads. Component, Download and ServeContent all build store addresses with StoreUrl over the
 * same SHA-256, so a plan's URLs match what the server answers. The fixture's members are
 * initialized in declaration order, and its constructor body runs only after all of them exist.
 */
#pragma once

// Install trees, plans and disk snapshots shared by the update transaction's suites.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/Bytes.h"
#include "Support/FileSystemObservers.h"
#include "Support/ScriptedHttpServer.h"
#include "Support/TempDirectory.h"
#include "Support/TreeSnapshot.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Planning/PlannedComponent.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "Vorn.Update.Core/Transaction/UpdateJournal.h"

namespace Vorn::Testing::Transactions {

using Vorn::Update::Core::ComponentDictionary;
using Vorn::Update::Core::ComponentMap;
using Vorn::Update::Core::ComponentPointerStore;
using Vorn::Update::Core::KeyComparison;
using Vorn::Update::Core::PlannedComponent;
using Vorn::Update::Core::PlannedDownload;
using Vorn::Update::Core::ReleaseFile;
using Vorn::Update::Core::UpdateLayout;
using Vorn::Update::Core::UpdatePlan;
// Shared helpers the transaction suites reach through this namespace.
using Vorn::Testing::MutationRecorder;
using Vorn::Testing::Sha256Of;
using Vorn::Testing::Snapshot;
using Vorn::Testing::TakeSnapshot;
using Vorn::Testing::Under;

// Relative path to file content, in order.
using Files = std::vector<std::pair<std::string, std::string>>;

inline std::string StoreUrl(const std::string& hash) {
  // Groups files by the first two hex characters of their hash; a hash starting "ab" becomes
  // "files/sha256/ab/" followed by the full hash.
  return "files/sha256/" + hash.substr(0, 2) + "/" + hash;
}

inline void WriteFiles(const std::string& root, const Files& files) {
  for (const auto& [relative, content] : files) {
    const std::string path = root + "/" + relative;
    // Makes the parent directories first so that nested entries such as lib/util.js have a
    // directory to go into.
    MakeDirectories(std::filesystem::path(path).parent_path().string());
    WriteFile(path, content);
  }
}

inline PlannedComponent Component(const std::string& name, const std::string& version,
                                  const Files& files) {
  PlannedComponent component{name, version, {}, {}};
  for (const auto& [relative, content] : files) {
    const std::string hash = Sha256Of(content);
    // The release path is component/version/relative, for example "app/main/2.0.0/lib/util.js",
    // and Size is the content's byte count.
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
  // Every plan carries the product version "2.0.0" whatever its components are; DownloadBytes sums
  // the download sizes, so MainAndElectronPlan gives 6 + 3 + 10 = 19.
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
  // Writes the map in the same serialized form and through the same atomic write that the pointer
  // store uses.
  ComponentPointerStore::AtomicWrite(path, ComponentPointerStore::Serialize(map));
}

// Serves `content` at its file store address under "/upload/".
inline void ServeContent(ScriptedHttpServer& server, const std::string& content) {
  // The "/upload/" prefix comes before the relative store URL that plans carry, and each test
  // passes the server's base address alongside the plan.
  server.Serve("/upload/" + StoreUrl(Sha256Of(content)), ScriptedResponse::Ok(content));
}

// The ids of the journals in the install root's journal directory.
inline std::vector<std::string> JournalIds(const std::string& installRoot) {
  std::vector<std::string> ids;
  const std::string directory = installRoot + "/update/transactions";
  std::error_code error;
  // A missing journal directory yields no ids; the error_code stops the check from throwing.
  if (!std::filesystem::is_directory(directory, error)) return ids;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // Keeps only names that end in ".json" and do not start with a dot, then strips those five
    // characters, so "abc.json" becomes "abc".
    if (name.ends_with(".json") && name.front() != '.')
      ids.push_back(name.substr(0, name.size() - 5));
  }
  // Sorted, so callers always see the ids in the same order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// app/main and runtime/electron 1.0.0 installed and active, the user data beside them, and
// the file store serving what the plans of MainAndElectronPlan fetch.
class InstalledTransactionTest : public ::testing::Test {
 protected:
  static inline const Files OldMain = {{"index.js", "main-1"}, {"lib/util.js", "util"}};
  // lib/util.js has the same content as in OldMain, and MainAndElectronPlan does not download it;
  // only index.js and new.js are fetched for app/main.
  static inline const Files NewMain = {
      {"index.js", "main-2"}, {"lib/util.js", "util"}, {"new.js", "new"}};
  static inline const Files Electron = {{"electron.exe", "electron-1"}};
  static inline const Files NewElectron = {{"electron.exe", "electron-2"}};
  static inline const Files UserData = {{"vorn.env", "A=1"}, {"vorn-memory.json", "{}"}};

  InstalledTransactionTest() {
    WriteFiles(install + "/app/main/1.0.0", OldMain);
    WriteFiles(install + "/runtime/electron/1.0.0", Electron);
    // Points both components at their 1.0.0 directories, the state every suite starts from.
    WritePointer(install + "/current.json", Current());
    WriteFiles(userData, UserData);
    ServeContent(server, "main-2");
    ServeContent(server, "new");
    ServeContent(server, "electron-2");
  }

  ComponentMap Current() const {
    return MapOf(install,
                 {{"app/main", "app/main/1.0.0"}, {"runtime/electron", "runtime/electron/1.0.0"}});
  }
  static UpdatePlan MainAndElectronPlan() {
    return Plan(
        {Component("app/main", "2.0.0", NewMain),
         Component("runtime/electron", "2.0.0", NewElectron)},
        {Download("app/main/2.0.0/index.js", "main-2"), Download("app/main/2.0.0/new.js", "new"),
         Download("runtime/electron/2.0.0/electron.exe", "electron-2")});
  }

  TempDirectory temp;
  // Depends on temp, which is declared earlier and so constructed first.
  const std::string install = temp / "install";
  const std::string userData = temp / "user-data";
  ScriptedHttpServer server;
  std::shared_ptr<Vorn::Platform::IHttpClient> client = Vorn::Platform::CreateHttpClient();
  // Declared after install and userData, so both are initialized before the layout reads them.
  const UpdateLayout layout{install, userData};
};

}  // namespace Vorn::Testing::Transactions
