#pragma once

// Wall-clock time in UTC with 100-nanosecond ticks, the resolution that the
// documents of the system record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vorn::Platform {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using UtcTime = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// The current time, truncated to whole ticks.
UtcTime UtcNow();

// 0001-01-01T00:00:00Z, the earliest time the documents can hold.
UtcTime EarliestUtcTime();

// Truncates (never rounds) a time to whole ticks.
UtcTime TruncateToTicks(std::chrono::system_clock::time_point time);

// "2026-12-15T06:33:13.1234567+00:00": the round-trip form with seven fractional
// digits and an explicit zero offset, as the log writes it.
std::string FormatRoundTrip(UtcTime time);

// "2026-12-15T06:33:13.12Z": up to seven fractional digits with trailing zeros
// dropped (and the point too when the fraction is zero), then 'Z'.
std::string FormatUtcZ(UtcTime time);

// Parses an ISO 8601 extended date and time "YYYY-MM-DDTHH:MM:SS[.f{1,7}]" followed
// by 'Z' or an offset "+HH:MM"/"-HH:MM"; absent for anything else.
std::optional<UtcTime> ParseIso8601(std::string_view text);

}  // namespace Vorn::Platform
