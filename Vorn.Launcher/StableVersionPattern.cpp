/*
 * Checks the stable version form with three plain scans for dots instead of a pattern engine: one
 * trailing line feed is dropped, the value is split at the first two dots, and each part must be a
 * decimal number without leading zeros.
 */
#include "Vorn.Launcher/StableVersionPattern.h"

#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::StableVersionPattern {
namespace {

// "0" passes, "01" and "" fail, and "10" passes.
bool IsNumber(std::string_view part) noexcept {
  if (part.empty()) return false;
  for (char c : part) {
    if (!Vorn::Platform::Text::IsAsciiDigit(c)) return false;
  }
  return part.size() == 1 || part.front() != '0';
}

}  // namespace

bool IsMatch(std::string_view value) noexcept {
  // Only one line feed is removed: "1.2.3\n\n" keeps a "\n" in its last part and fails.
  if (value.ends_with('\n')) value.remove_suffix(1);
  const auto first = value.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = value.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return IsNumber(value.substr(0, first)) &&
         IsNumber(value.substr(first + 1, second - first - 1)) &&
         IsNumber(value.substr(second + 1));
}

}  // namespace Vorn::Launcher::StableVersionPattern
