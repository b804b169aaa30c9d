/*
 * Checks UTC formatting and ISO 8601 parsing at a precision of 100-nanosecond ticks. Each case is
 * formatted in both document forms, and each text must parse back to the same instant.
 */
#include <gtest/gtest.h>

#include "Vorn.Platform/Clock.h"

using namespace Vorn::Platform;

namespace {

// Builds an instant from calendar fields plus a count of sub-second ticks, so each case can state
// its fraction exactly.
UtcTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ticks) {
  using namespace std::chrono;
  return UtcTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
         Ticks{ticks};
}

}  // namespace

TEST(Clock, FormatsBothDocumentForms) {
  struct Case {
    UtcTime time;
    const char* roundTrip;
    const char* zulu;
  } cases[] = {
      {At(2026, 12, 15, 6, 33, 13, 1234567), "2026-12-15T06:33:13.1234567+00:00",
       "2026-12-15T06:33:13.1234567Z"},
      {At(2026, 1, 2, 3, 4, 5, 1200000), "2026-01-02T03:04:05.1200000+00:00",
       "2026-01-02T03:04:05.12Z"},
      {At(1999, 12, 31, 23, 59, 59, 0), "1999-12-31T23:59:59.0000000+00:00",
       "1999-12-31T23:59:59Z"},
  };
  // The round-trip form always prints seven fraction digits and +00:00. The Z form drops trailing
  // zeros, so 1200000 ticks print as .12, and it omits the fraction entirely when the fraction is
  // zero.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRoundTrip(c.time), c.roundTrip);
    EXPECT_EQ(FormatUtcZ(c.time), c.zulu);
    EXPECT_EQ(ParseIso8601(c.zulu), c.time) << c.zulu;
    EXPECT_EQ(ParseIso8601(c.roundTrip), c.time) << c.roundTrip;
  }
}

TEST(Clock, ParsesOffsetsAndRefusesMalformedTimes) {
  // The offset is subtracted to reach UTC: 08:33:13 at +02:00 becomes 06:33:13Z.
  EXPECT_EQ(ParseIso8601("2026-12-15T08:33:13+02:00"), At(2026, 12, 15, 6, 33, 13, 0));
  // Refused in turn are: no zone, a space separator, an impossible date, eight fraction digits, a
  // dot with no digits, hour 24, text after the zone, and empty input.
  for (const char* bad : {"2026-12-15T06:33:13", "2026-12-15 06:33:13Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T06:33:13.12345678Z", "2026-12-15T06:33:13.Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T06:33:13Zx", ""}) {
    EXPECT_FALSE(ParseIso8601(bad)) << bad;
  }
}

TEST(Clock, TruncatesToWholeTicks) {
  const std::chrono::system_clock::time_point t{std::chrono::nanoseconds(1'999)};
  // 1999 ns is 19.99 ticks of 100 ns; the fraction is dropped, giving 19 rather than 20.
  EXPECT_EQ(TruncateToTicks(t).time_since_epoch(), Ticks{19});
}
