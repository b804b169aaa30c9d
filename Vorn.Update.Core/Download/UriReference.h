#pragma once

// URI references as the update server's addresses use them: whether a text is an absolute
// URI, and the resolution of a relative reference (a file store path from the manifest)
// against a base address, by the standard algorithm for URI references, through the
// platform's URL parser. Nothing is percent-decoded; the parser writes the scheme in lower
// case and percent-encodes what cannot stand in a URL.

#include <string>
#include <string_view>

namespace Vorn::Update::Core::UriReference {

// A scheme (a letter, then letters, digits, '+', '-' or '.') followed by ':'.
bool IsAbsolute(std::string_view text) noexcept;

// The target URI of `reference` taken against the absolute `base`; a base address ending
// in '/' gets a relative path appended. The fragment of the base is dropped. FormatException
// when the parser refuses the base or the reference.
std::string Resolve(std::string_view base, std::string_view reference);

}  // namespace Vorn::Update::Core::UriReference
