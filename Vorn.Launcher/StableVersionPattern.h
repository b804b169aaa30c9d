#pragma once

#include <string_view>

// The form of a stable product version: three decimal numbers joined by single dots, each
// a lone 0 or a digit 1 to 9 followed by any digits (no leading zeros), ASCII digits only.
namespace Vorn::Launcher::StableVersionPattern {

// Whether the whole value has that form. Like a pattern's end anchor, the end also matches
// before one final line feed, so "1.2.3\n" matches; any other tail does not. The number
// conversion that follows the match ignores that line feed.
bool IsMatch(std::string_view value) noexcept;

}  // namespace Vorn::Launcher::StableVersionPattern
