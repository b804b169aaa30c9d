#pragma once

// The settings built into this executable. They come from the build (its cache variables
// for the product, fixed test values for the test launcher) and nothing at run time can
// change them: no option, environment variable or file.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Vorn::Launcher::BuildSettings {

// The update server's base address: https, its path ending in "/upload/".
std::string_view UpdateBaseAddress();

// The bytes of a resource embedded in the executable, or absent when it has none of that
// name. The resources: "Vorn.Launcher.update-public-key.txt" (the update-signing public
// key) and "Vorn.Launcher.update-authorities.pem" (certificate authorities trusted for the
// update server besides the system's).
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view name);

}  // namespace Vorn::Launcher::BuildSettings
