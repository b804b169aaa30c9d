#pragma once

// The one recursive walk of the engine over a directory tree that it owns or reads: a
// symbolic link (a reparse point) is refused wherever it is met, at the root or at any
// entry, and never followed or opened. Each caller names the failure in its own words.

#include <functional>
#include <string>
#include <string_view>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Paths/AttributeProvider.h"

namespace Vorn::Update::Core::TreeWalk {

struct Rules {
  // The InvalidDataException's message for a link.
  std::string_view LinkMessage;
  // lstat of each path; the default when empty.
  AttributeProvider Attributes;
  // Each directory's entries in byte order of their names instead of listing order.
  bool SortNames = false;
  // Tested before each directory is listed and before each entry.
  Platform::CancellationToken Token;
};

struct Entry {
  // The root joined with the names on the way.
  const std::string& Path;
  // The names below the root joined with '/' as listed (a name holding '\' stays one name).
  const std::string& RelativePath;
  // What the provider said of the entry: anything but a directory or a link.
  const Platform::FileSystem::FileAttributes& Attributes;
};

using FileVisitor = std::function<void(const Entry& file)>;
using DirectoryVisitor = std::function<void(const std::string& directory)>;

// Depth first: every entry that is not a directory goes to `visitFile`; a directory is
// walked where it is listed, and goes to `afterDirectory`, when given, once its entries are
// done (the root last of all), so that a deletion can follow the walk.
void Walk(const std::string& root, const Rules& rules, const FileVisitor& visitFile,
          const DirectoryVisitor& afterDirectory = {});

}  // namespace Vorn::Update::Core::TreeWalk
