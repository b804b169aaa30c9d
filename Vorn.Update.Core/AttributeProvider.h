#pragma once

#include <functional>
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

}  // namespace Vorn::Update::Core
