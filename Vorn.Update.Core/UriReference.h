#pragma once

// URI references as the update server's addresses use them: whether a text is an absolute
// URI, and the resolution of a relative reference (a file store path from the manifest)
// against a base address, by the standard algorithm for URI references. Purely textual:
// nothing is percent-decoded or case-normalised.

#include <string>
#include <string_view>

namespace Vorn::Update::Core::UriReference {

// A scheme (a letter, then letters, digits, '+', '-' or '.') followed by ':'.
bool IsAbsolute(std::string_view text) noexcept;

// The target URI of `reference` taken against the absolute `base`; a base address ending
// in '/' gets a relative path appended. The fragment of the base is dropped.
std::string Resolve(std::string_view base, std::string_view reference);

}  // namespace Vorn::Update::Core::UriReference
