#pragma once

// Sums of sizes and counts that come from outside (manifests, plans, the disk) are added
// with an overflow check: a wrapped total would pass every bound that follows it.

#include <concepts>
#include <string_view>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform {

inline constexpr std::string_view ArithmeticOverflowMessage =
    "Arithmetic operation resulted in an overflow.";

// An OverflowException with `message`.
[[noreturn]] void ThrowArithmeticOverflow(std::string_view message = ArithmeticOverflowMessage);

// a + b, or an OverflowException with `message` when the sum does not fit in T.
template <std::integral T>
T CheckedAdd(T a, T b, std::string_view message = ArithmeticOverflowMessage) {
  T sum{};
  if (__builtin_add_overflow(a, b, &sum)) ThrowArithmeticOverflow(message);
  return sum;
}

// a - b, or an OverflowException with `message` when the difference does not fit in T.
template <std::integral T>
T CheckedSubtract(T a, T b, std::string_view message = ArithmeticOverflowMessage) {
  T difference{};
  if (__builtin_sub_overflow(a, b, &difference)) ThrowArithmeticOverflow(message);
  return difference;
}

}  // namespace Vorn::Platform
