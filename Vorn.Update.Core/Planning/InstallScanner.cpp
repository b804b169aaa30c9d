/*
 * Scans the active components on disk. VerifyAsync sorts the map's components by name, checks each
 * root and that its name is unique, and resolves its version directory. When that directory
 * exists, it walks it in sorted order and hands each entry to HashInstalledFile. That helper
 * checks the path and the file kind, hashes the opened file and records it, sharing one
 * case-insensitive set across all components to catch overlapping paths. The results are sorted by
 * path and returned with the recorded product version.
 */
#include "Vorn.Update.Core/Planning/InstallScanner.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/HashingFile.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Paths/TreeWalk.h"

namespace Vorn::Update::Core::InstallScanner {

namespace {

namespace FileSystem = Platform::FileSystem;
namespace Text = Platform::Text;
using Platform::CancellationToken;
using Platform::InvalidDataException;

using SeenPaths = std::set<std::string, Text::LessIgnoreCase>;

// ResolveComponentFile applies the path rules first, so a bad name fails there before the encoding
// and file-kind tests below; the full path it returns is what a not-regular-file error names.
void HashInstalledFile(const std::string& installRoot, const std::string& name,
                       const std::string& componentRoot, const std::string& relativePath,
                       const FileSystem::FileAttributes& attributes,
                       std::vector<InstalledFile>& files, SeenPaths& seen,
                       const CancellationToken& token) {
  const std::string fullPath =
      SafeUpdatePath::ResolveComponentFile(installRoot, componentRoot, relativePath);
  // The path rules judge characters, not encodings; a name that is not UTF-8 could be
  // neither recorded nor compared with a release path.
  if (!Text::IsValidUtf8(relativePath)) {
    throw InvalidDataException("The update path contains an unsafe segment.");
  }
  // Judged from lstat, so that a FIFO is never opened at all; the open below checks its own
  // descriptor again in case the entry was swapped since.
  if (!attributes.IsRegularFile()) FileSystem::ThrowNotRegularFile(fullPath);

  FileSystem::HashingFile file = FileSystem::HashingFile::Open(fullPath);
  const auto digest = file.HashToEnd(token);
  // For example, root "app/main/1.4.0" and relative "bin/x.dll" give "app/main/1.4.0/bin/x.dll",
  // the same shape as a release path.
  std::string path = componentRoot + "/" + relativePath;
  // The set is shared by every component and ignores case, so "A.txt" after "a.txt" fails here,
  // and only after both files were hashed.
  if (!seen.insert(path).second) {
    throw InvalidDataException("Installed component paths overlap.");
  }
  files.push_back(InstalledFile{
      .Path = std::move(path),
      .Component = name,
      .Size = file.Size(),
      .Sha256 = Text::ToHexLower(digest),
      .LastWriteTimeUtc = file.LastWriteTimeUtc(),
  });
}

// Relative paths are joined from the listed names with '/' only, so a name holding '\'
// stays one name and reaches the path rules as such.
void ScanDirectoryAsync(const std::string& installRoot, const std::string& name,
                        const std::string& componentRoot, const std::string& versionDirectory,
                        std::vector<InstalledFile>& files, SeenPaths& seen,
                        const CancellationToken& token) {
  // SortNames makes the walk order, and with it the first failure reported, independent of how the
  // directory lists its entries.
  TreeWalk::Walk(versionDirectory,
                 {.LinkMessage = "Installed components cannot contain reparse points.",
                  .Attributes = {},
                  .SortNames = true,
                  .Token = token},
                 [&](const TreeWalk::Entry& file) {
                   HashInstalledFile(installRoot, name, componentRoot, file.RelativePath,
                                     file.Attributes, files, seen, token);
                 });
}

// True only for an entry found as a directory; any other result gives false, and the caller then
// skips the component without failing.
bool IsExistingDirectory(const std::string& path) {
  const FileSystem::AttributeQuery query = FileSystem::QueryAttributes(path);
  return query.Status == FileSystem::AttributeStatus::Found && query.Attributes.IsDirectory();
}

}  // namespace

InstallState VerifyAsync(const ComponentMap& current, const InstallState& recorded,
                         const CancellationToken& token) {
  // Checked before any work and again per component; the walk and the hashing receive the same
  // token.
  token.ThrowIfCancellationRequested();
  std::vector<InstalledFile> files;
  IgnoreCaseMap<std::string> versions;
  SeenPaths seen;

  // Pointers let the map's entries be sorted by ordinal name without copying them.
  std::vector<const ComponentDictionary::Entry*> components;
  for (const auto& entry : current.Components) components.push_back(&entry);
  std::stable_sort(components.begin(), components.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  for (const auto* entry : components) {
    token.ThrowIfCancellationRequested();
    const std::string& name = entry->first;
    const ComponentRoot parsed = ComponentRoot::Parse(
        name, entry->second, "The current component map has invalid ownership.");
    // versions ignores case while the map's keys compare exactly, so "App" and "app" both pass the
    // map but collide here.
    if (!versions.TryAdd(name, std::string(parsed.Version()))) {
      throw InvalidDataException("The current component map contains duplicates.");
    }
    const std::string versionDirectory = SafeUpdatePath::ResolveComponentDirectory(
        current.InstallRoot, parsed.Text(), SafeUpdatePath::ProbeLeaf::Scan);
    // An empty result means the root resolved to no version directory, which is a hard error,
    // unlike a directory that simply does not exist.
    if (versionDirectory.empty()) {
      throw InvalidDataException("The current component root is invalid.");
    }
    if (!IsExistingDirectory(versionDirectory)) continue;
    ScanDirectoryAsync(current.InstallRoot, name, parsed.Text(), versionDirectory, files, seen,
                       token);
  }

  // Sorting across all components gives the ordinal path order InstallState promises, whatever
  // order the components were scanned in.
  std::stable_sort(files.begin(), files.end(),
                   [](const InstalledFile& a, const InstalledFile& b) { return a.Path < b.Path; });
  InstallState state;
  // Only the product version comes from the record; the components and files come solely from
  // disk.
  state.ProductVersion = recorded.ProductVersion;
  state.Components = std::move(versions);
  state.Files = std::move(files);
  return state;
}

}  // namespace Vorn::Update::Core::InstallScanner
