/*
 * Builds an UpdatePlan. Create first gathers every installed hash. Then, for each release
 * component in ordinal name order, it collects the release files by path, the installed files
 * keyed without regard to case, and the paths to remove. A component already at the release's
 * version must match exactly, or the call throws. Any other component is planned with all its
 * release files, with a download only for content that is neither installed anywhere nor already
 * planned, and the running byte total is checked for overflow.
 */
#include "Vorn.Update.Core/Planning/UpdatePlanner.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Planning/ComponentRepairRequiredException.h"

namespace Vorn::Update::Core::UpdatePlanner {

namespace {

using Platform::Text::EqualsIgnoreCase;
using Platform::Text::LessIgnoreCase;

std::vector<ReleaseFile> ReleaseFilesOf(const ReleaseManifest& remote, std::string_view name) {
  std::vector<ReleaseFile> files;
  for (const ReleaseFile& file : remote.Files) {
    // Component names match exactly here, while InstalledFilesOf compares them without regard to
    // case.
    if (file.Component == name) files.push_back(file);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const ReleaseFile& a, const ReleaseFile& b) { return a.Path < b.Path; });
  return files;
}

// Keyed without regard to case, as a case-insensitive file system would find the files.
std::map<std::string_view, const InstalledFile*, LessIgnoreCase> InstalledFilesOf(
    const InstallState& local, std::string_view name) {
  std::map<std::string_view, const InstalledFile*, LessIgnoreCase> files;
  for (const InstalledFile& file : local.Files) {
    if (!EqualsIgnoreCase(file.Component, name)) continue;
    // A second path equal without regard to case would hide one of the two files, so the call
    // throws rather than keep either.
    if (!files.emplace(file.Path, &file).second) {
      throw Platform::ArgumentException("An installed file path of the component '" +
                                        std::string(name) + "' occurs twice: '" + file.Path + "'.");
    }
  }
  return files;
}

bool IsSameVersion(const InstallState& local, std::string_view name, std::string_view version) {
  const std::string* installed = local.Components.Find(name);
  // A component not installed at all counts as another version and is planned; the version text
  // must match byte for byte.
  return installed != nullptr && *installed == version;
}

bool AllMatch(const std::vector<ReleaseFile>& releaseFiles,
              const std::map<std::string_view, const InstalledFile*, LessIgnoreCase>& installed) {
  return std::all_of(releaseFiles.begin(), releaseFiles.end(), [&](const ReleaseFile& file) {
    const auto found = installed.find(file.Path);
    // Only hashes are compared; a release path with no installed counterpart makes the component
    // not intact.
    return found != installed.end() && found->second->Sha256 == file.Sha256;
  });
}

std::vector<std::string> RemovedPaths(
    const std::vector<ReleaseFile>& releaseFiles,
    const std::map<std::string_view, const InstalledFile*, LessIgnoreCase>& installed) {
  std::set<std::string_view, LessIgnoreCase> released;
  for (const ReleaseFile& file : releaseFiles) released.insert(file.Path);
  std::vector<std::string> removed;
  for (const auto& [path, file] : installed) {
    // Lists installed paths that have no release path equal to them without regard to case,
    // spelled as installed.
    if (!released.contains(path)) removed.emplace_back(path);
  }
  // The map iterates ignoring case, so this sort restores ordinal order: "b" before "C" in the map
  // becomes "C" then "b".
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

UpdatePlan Create(const ReleaseManifest& remote, const InstallState& local) {
  // Content that is installed anywhere, under any path, is copied rather than fetched.
  std::unordered_set<std::string_view> installedHashes;
  for (const InstalledFile& file : local.Files) installedHashes.insert(file.Sha256);

  std::vector<const IgnoreCaseMap<std::string>::Entry*> components;
  for (const auto& entry : remote.Components) components.push_back(&entry);
  std::stable_sort(components.begin(), components.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  UpdatePlan plan;
  plan.ProductVersion = remote.ProductVersion;
  std::unordered_set<std::string> plannedHashes;
  for (const auto* entry : components) {
    const std::string& name = entry->first;
    const std::string& version = entry->second;
    std::vector<ReleaseFile> releaseFiles = ReleaseFilesOf(remote, name);
    const auto installed = InstalledFilesOf(local, name);
    const bool sameVersion = IsSameVersion(local, name, version);
    const bool allMatch = AllMatch(releaseFiles, installed);
    std::vector<std::string> removed = RemovedPaths(releaseFiles, installed);

    if (sameVersion) {
      // Same version, every hash matching and no surplus path: nothing to do, and the component
      // stays out of the plan.
      if (allMatch && removed.empty()) continue;
      throw ComponentRepairRequiredException(name, version);
    }

    for (const ReleaseFile& file : releaseFiles) {
      // Two release files with one hash yield a single download, named after the first one met in
      // name-then-path order.
      if (installedHashes.contains(file.Sha256) || !plannedHashes.insert(file.Sha256).second) {
        continue;
      }
      plan.Downloads.push_back(PlannedDownload{
          .Path = file.Path, .Size = file.Size, .Sha256 = file.Sha256, .Url = file.Url});
      // Throws instead of letting the total wrap past the 64-bit range.
      plan.DownloadBytes = Platform::CheckedAdd(plan.DownloadBytes, file.Size,
                                                "The total download size is too large.");
    }
    // Files keeps every release file, including those whose content will be copied from disk
    // rather than downloaded.
    plan.Components.push_back(PlannedComponent{.Name = name,
                                               .Version = version,
                                               .Files = std::move(releaseFiles),
                                               .RemovedPaths = std::move(removed)});
  }
  return plan;
}

}  // namespace Vorn::Update::Core::UpdatePlanner
