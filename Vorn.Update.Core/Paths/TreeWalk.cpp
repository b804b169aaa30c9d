/*
 * Walks a directory tree depth first through an attribute provider, refusing any reparse point
 * with the caller's message before the directory is listed or the entry is visited or entered.
 * WalkDirectory carries the full path and the '/'-joined relative path together down the
 * recursion. It reports a directory to the after-directory visitor only once its contents are
 * done, which lets a caller delete files and then the emptied directory in one walk.
 */
#include "Vorn.Update.Core/Paths/TreeWalk.h"

#include <algorithm>
#include <vector>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Update::Core::TreeWalk {

namespace FileSystem = Platform::FileSystem;

namespace {

void RefuseLink(const FileSystem::FileAttributes& attributes, const Rules& rules) {
  if (attributes.IsReparsePoint()) {
    throw Platform::InvalidDataException(std::string(rules.LinkMessage));
  }
}

void WalkDirectory(const std::string& directory, const std::string& relativeDirectory,
                   const Rules& rules, const AttributeProvider& attributes,
                   const FileVisitor& visitFile, const DirectoryVisitor& afterDirectory) {
  rules.Token.ThrowIfCancellationRequested();
  // Again for every directory, right before it is listed.
  RefuseLink(attributes(directory), rules);
  // The whole listing is copied before any entry is visited, so files a visitor deletes cannot
  // disturb the loop over names.
  std::vector<std::string> names;
  for (auto& entry : FileSystem::ListDirectory(directory)) names.push_back(std::move(entry.Name));
  if (rules.SortNames) std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    rules.Token.ThrowIfCancellationRequested();
    const std::string path = FileSystem::CombinePath(directory, name);
    // No leading '/': a root entry "a" is "a", and its child "b" becomes "a/b".
    const std::string relativePath =
        relativeDirectory.empty() ? name : relativeDirectory + "/" + name;
    // The entry is judged through the provider before either branch, so a link is refused and
    // never visited as a file or descended into as a directory.
    const FileSystem::FileAttributes entry = attributes(path);
    RefuseLink(entry, rules);
    if (entry.IsDirectory()) {
      WalkDirectory(path, relativePath, rules, attributes, visitFile, afterDirectory);
    } else {
      visitFile(Entry{path, relativePath, entry});
    }
  }
  // Called after every child, so for a deleting caller the directory's listed entries are gone by
  // now; the root is reported last.
  if (afterDirectory) afterDirectory(directory);
}

}  // namespace

void Walk(const std::string& root, const Rules& rules, const FileVisitor& visitFile,
          const DirectoryVisitor& afterDirectory) {
  // The root starts with an empty relative path, and an empty provider in the rules is replaced by
  // the default.
  WalkDirectory(root, "", rules, ProviderOrDefault(rules.Attributes), visitFile, afterDirectory);
}

}  // namespace Vorn::Update::Core::TreeWalk
