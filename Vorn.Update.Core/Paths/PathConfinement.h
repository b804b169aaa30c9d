#pragma once

// The two mechanisms that every owned-path rule of the engine shares: the confinement test
// and the walk over the existing prefixes of a path. Each caller keeps its own messages and
// its own handling of denied access.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Vorn.Update.Core/Paths/AttributeProvider.h"

namespace Vorn::Update::Core::PathConfinement {

// Whether the full path `child` lies strictly inside the full path `parent`. One trailing
// '/' is removed from the parent unless the parent is "/", then '/' is appended, and the
// child must begin with that prefix, compared exactly: on a case-sensitive file system
// "/home/u/Vorn" and "/home/u/vorn" are different trees. The child must also be longer than
// the prefix, so that neither the parent nor the parent with a trailing '/' counts as inside
// it. For "/" the prefix is "//", which no full path begins with: nothing is confined to the
// root of the file system.
bool IsStrictlyInside(std::string_view parent, std::string_view child) noexcept;

// The path without trailing '/' (except for "/" itself). A link must be named this way to
// be inspected: the kernel takes "link/" for the link's target.
std::string_view WithoutTrailingSeparator(std::string_view path) noexcept;

// The full path of an install root given by a caller; a blank one is an ArgumentException
// "The install root is required." naming "installRoot".
std::string FullInstallRoot(std::string_view installRoot);
// The same for a user-data root: "The user-data root is required." naming "userDataRoot".
std::string FullUserDataRoot(std::string_view userDataRoot);

// Calls `visit` on `root`, then on `root` joined with the first segment, then with the
// first two, and so on down to the last segment. Empty segments add nothing.
void ForEachPrefix(std::string_view root, std::span<const std::string> segments,
                   const std::function<void(const std::string& path)>& visit);

// Whether an existing entry at `path` is a reparse point (a symbolic link). A path that
// does not exist, or whose directory on the way does not, is not one; every other failure
// of the provider, denied access included, propagates.
bool IsExistingReparsePoint(const std::string& path, const AttributeProvider& provider);

}  // namespace Vorn::Update::Core::PathConfinement
