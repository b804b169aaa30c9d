#pragma once

#include <string_view>

// The names that a directory inside a component directory must have to be taken for a
// version directory at all; anything else there is never pruned.
namespace Vorn::Update::Core::VersionDirectoryPattern {

// Whether the whole name has one of four forms, compared case-sensitively:
//   - three dot-separated decimal numbers (leading zeros allowed), optionally followed by
//     '-' and one or more ASCII letters, digits, '.' or '-' ("1.2.3", "1.2.3-beta.1");
//   - exactly 40 lower-case hex digits;
//   - exactly 64 lower-case hex digits;
//   - 'v', three dot-separated decimal numbers, '-' and exactly 40 lower-case hex digits.
// A final line feed is not accepted: a directory name can hold one here, and such a
// directory is simply not a version directory (it is kept).
bool IsMatch(std::string_view name) noexcept;

}  // namespace Vorn::Update::Core::VersionDirectoryPattern
