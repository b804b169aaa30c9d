/*
 * Splits URI references into scheme, authority, path, query and fragment, and resolves a reference
 * against a base by the generic rules. A reference with its own scheme or authority replaces those
 * of the base, an empty path keeps the base's path and query, and a relative path is merged beside
 * the base's last segment before its dot segments are removed. IsAbsolute only checks for a
 * leading scheme.
 */
#include "Vorn.Update.Core/UriReference.h"

#include <optional>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core::UriReference {

namespace {

namespace Text = Platform::Text;

struct Components {
  std::optional<std::string> Scheme;
  std::optional<std::string> Authority;
  std::string Path;
  std::optional<std::string> Query;
  std::optional<std::string> Fragment;
};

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

// Scheme, authority, path, query and fragment, split as the generic URI syntax does.
Components Parse(std::string_view text) {
  Components parts;
  if (const std::size_t length = SchemeLength(text); length > 0) {
    parts.Scheme = std::string(text.substr(0, length));
    // The colon goes along with the scheme.
    text.remove_prefix(length + 1);
  }
  // The fragment is split off before the query, so a '?' after '#' stays in the fragment.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.Fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.Query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    // With no further slash, the authority runs to the end and the path stays empty.
    parts.Authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.Path = std::string(text);
  return parts;
}

// Takes "." and ".." segments out of a path, as resolution does after merging.
std::string RemoveDotSegments(std::string_view input) {
  // For example, "/a/b/../c" appends "/a" and "/b", then "/../" drops "/b", then "/c" is appended,
  // which gives "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Both "/.." and "/../" leave a "/" behind, so the next segment still starts with one.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', 1);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

// The reference's path beside the base's last segment.
std::string Merge(const Components& base, std::string_view path) {
  if (base.Authority && base.Path.empty()) return "/" + std::string(path);
  const std::size_t slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.Path.substr(0, slash + 1) + std::string(path);
}

std::string Recompose(const Components& parts) {
  std::string text;
  if (parts.Scheme) text += *parts.Scheme + ":";
  if (parts.Authority) text += "//" + *parts.Authority;
  text += parts.Path;
  if (parts.Query) text += "?" + *parts.Query;
  if (parts.Fragment) text += "#" + *parts.Fragment;
  return text;
}

}  // namespace

bool IsAbsolute(std::string_view text) noexcept { return SchemeLength(text) > 0; }

std::string Resolve(std::string_view base, std::string_view reference) {
  const Components b = Parse(base);
  const Components r = Parse(reference);
  Components t;
  if (r.Scheme) {
    t.Scheme = r.Scheme;
    t.Authority = r.Authority;
    t.Path = RemoveDotSegments(r.Path);
    t.Query = r.Query;
  } else {
    if (r.Authority) {
      t.Authority = r.Authority;
      t.Path = RemoveDotSegments(r.Path);
      t.Query = r.Query;
    } else {
      if (r.Path.empty()) {
        t.Path = b.Path;
        t.Query = r.Query ? r.Query : b.Query;
      } else {
        t.Path = RemoveDotSegments(r.Path.front() == '/' ? r.Path : Merge(b, r.Path));
        t.Query = r.Query;
      }
      t.Authority = b.Authority;
    }
    t.Scheme = b.Scheme;
  }
  // The fragment always comes from the reference, never from the base.
  t.Fragment = r.Fragment;
  return Recompose(t);
}

}  // namespace Vorn::Update::Core::UriReference
