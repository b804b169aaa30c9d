#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Vorn.Platform/FileSystem.h"

namespace Vorn::Update::Core {

// The attributes of one path, as lstat gives them. A missing path throws
// FileNotFoundException or DirectoryNotFoundException, denied access
// UnauthorizedAccessException. The engine's path checks take one so that a test can stage
// what a real file system cannot be made to show (denied access when running as root).
using AttributeProvider =
    std::function<Platform::FileSystem::FileAttributes(const std::string& path)>;

// The platform's query; one shared instance.
const AttributeProvider& DefaultAttributeProvider();

// `provider` when it is set, else the default.
const AttributeProvider& ProviderOrDefault(const AttributeProvider& provider);

// The attributes through `provider` (the default when it is empty), absent when nothing is
// there: the entry or a directory on the way is missing. Denied access is not absence; it
// propagates like every other failure, for the caller to let through or to report in its
// own words.
std::optional<Platform::FileSystem::FileAttributes> FindAttributes(
    const AttributeProvider& provider, const std::string& path);

}  // namespace Vorn::Update::Core
