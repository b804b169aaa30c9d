#include "Vorn.Launcher/ProductVersionPolicy.h"

#include <limits>

#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/StableVersionPattern.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::ProductVersionPolicy {
namespace {

[[noreturn]] void ThrowInvalid() { throw InvalidDataException("The product version is invalid."); }

// The pattern has already checked the digits; only the width is left. The pattern's match
// may have let one trailing line feed through, which the conversion treats as white space.
std::int32_t ToNumber(std::string_view digits) {
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) ThrowInvalid();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

ParsedProductVersion Parse(std::string_view value) {
  if (Vorn::Platform::Text::IsNullOrWhiteSpace(value) || !StableVersionPattern::IsMatch(value)) {
    ThrowInvalid();
  }
  const auto parts = Vorn::Platform::Text::Split(value, '.');
  return ParsedProductVersion{ToNumber(parts[0]), ToNumber(parts[1]), ToNumber(parts[2])};
}

void EnsureCurrentOrNewer(std::string_view candidate, std::string_view current) {
  const ParsedProductVersion next = Parse(candidate);
  const ParsedProductVersion installed = Parse(current);
  if (next < installed) {
    throw InvalidDataException(
        "The signed update manifest is older than the installed product version.");
  }
}

}  // namespace Vorn::Launcher::ProductVersionPolicy
