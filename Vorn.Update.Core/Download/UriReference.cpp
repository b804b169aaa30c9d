#include "Vorn.Update.Core/Download/UriReference.h"

#include "Vorn.Platform/Http.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::UriReference {

namespace {

namespace Text = Platform::Text;

std::size_t SchemeLength(std::string_view text) noexcept {
  if (text.empty() || !Text::IsAsciiLetter(text.front())) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!Text::IsAsciiLetter(c) && !Text::IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

// What follows the scheme and its ':', if there is one.
std::string_view AfterScheme(std::string_view text) noexcept {
  const std::size_t length = SchemeLength(text);
  return length > 0 ? text.substr(length + 1) : text;
}

bool HasAuthority(std::string_view text) noexcept { return AfterScheme(text).starts_with("//"); }

bool HasEmptyPath(std::string_view text) noexcept {
  std::string_view rest = AfterScheme(text);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    return end == std::string_view::npos || rest[end] != '/';
  }
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

// Takes out the "/" that the URL parser writes for an empty path right after the authority.
void DropRootPath(std::string& target) {
  const std::size_t authority = target.find("://");
  if (authority == std::string::npos) return;
  const std::size_t slash = target.find_first_of("/?#", authority + 3);
  if (slash == std::string::npos || target[slash] != '/') return;
  if (slash + 1 == target.size() || target[slash + 1] == '?' || target[slash + 1] == '#') {
    target.erase(slash, 1);
  }
}

}  // namespace

bool IsAbsolute(std::string_view text) noexcept { return SchemeLength(text) > 0; }

std::string Resolve(std::string_view base, std::string_view reference) {
  // A reference to the base document itself keeps the base's path and query; the URL parser
  // would resolve it like a path reference and drop both.
  if (reference.empty() || reference.front() == '#') {
    return std::string(base.substr(0, base.find('#'))) + std::string(reference);
  }
  std::string target = Platform::ResolveUrl(base, reference);
  // The parser writes an empty path as "/"; the target's path is empty where the reference
  // brings an authority without a path ("//g"), or keeps the base's empty one ("?y").
  if (HasEmptyPath(reference) && (HasAuthority(reference) || HasEmptyPath(base))) {
    DropRootPath(target);
  }
  return target;
}

}  // namespace Vorn::Update::Core::UriReference
