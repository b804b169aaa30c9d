#pragma once

#include <compare>
#include <cstdint>

namespace Vorn::Launcher {

// A stable product version as three numbers, compared numerically major first.
struct ParsedProductVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Patch = 0;

  auto operator<=>(const ParsedProductVersion&) const = default;
  bool operator==(const ParsedProductVersion&) const = default;
};

}  // namespace Vorn::Launcher
