/*
 * Converts between UtcTime values (100-nanosecond ticks on the system clock) and ISO 8601 text.
 * Split breaks a time into calendar fields plus the ticks left within its second, and
 * FormatSeconds prints those fields to whole seconds. The two formatters then add the fraction in
 * their own ways. ParseIso8601 walks the text with one cursor shared by two lambdas, then checks
 * the field ranges and subtracts the offset to reach UTC.
 */
#include "Vorn.Platform/Clock.h"

#include <cstdio>

#include "Vorn.Platform/Text.h"

namespace Vorn::Platform {

UtcTime UtcNow() { return TruncateToTicks(std::chrono::system_clock::now()); }

UtcTime EarliestUtcTime() {
  using namespace std::chrono;
  return UtcTime{sys_days{year{1} / January / 1}};
}

UtcTime TruncateToTicks(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<Ticks>(time);
}

namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t fraction;  // ticks within the second
};

Parts Split(UtcTime time) {
  using namespace std::chrono;
  // Floor rather than truncation toward zero keeps times before 1970 on the right day: one tick
  // before the epoch falls on 1969-12-31 with 23:59:59 and 9999999 ticks.
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{sys_days{days}};
  const auto inDay = time - days;
  const auto secondsInDay = floor<seconds>(inDay);
  const hh_mm_ss<seconds> clock{secondsInDay};
  return Parts{int(date.year()),
               unsigned(date.month()),
               unsigned(date.day()),
               unsigned(clock.hours().count()),
               unsigned(clock.minutes().count()),
               unsigned(clock.seconds().count()),
               (inDay - secondsInDay).count()};
}

std::string FormatSeconds(const Parts& p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day,
                p.hour, p.minute, p.second);
  return buffer;
}

}  // namespace

std::string FormatRoundTrip(UtcTime time) {
  const Parts p = Split(time);
  char fraction[16];
  // Always seven digits, zero-padded, so 1200000 ticks prints as ".1200000".
  std::snprintf(fraction, sizeof fraction, ".%07lld", static_cast<long long>(p.fraction));
  return FormatSeconds(p) + fraction + "+00:00";
}

std::string FormatUtcZ(UtcTime time) {
  const Parts p = Split(time);
  std::string result = FormatSeconds(p);
  if (p.fraction != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%07lld", static_cast<long long>(p.fraction));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    result += digits;
  }
  return result + "Z";
}

std::optional<UtcTime> ParseIso8601(std::string_view text) {
  using namespace std::chrono;
  std::size_t i = 0;
  const auto number = [&](std::size_t width) -> std::optional<int> {
    if (i + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const char c = text[i + k];
      if (!Text::IsAsciiDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    i += width;
    return value;
  };
  const auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const auto y = number(4);
  if (!y || !expect('-')) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !expect('-')) return std::nullopt;
  const auto d = number(2);
  if (!d || !expect('T')) return std::nullopt;
  const auto h = number(2);
  if (!h || !expect(':')) return std::nullopt;
  const auto mi = number(2);
  if (!mi || !expect(':')) return std::nullopt;
  const auto s = number(2);
  if (!s) return std::nullopt;
  std::int64_t fraction = 0;
  if (expect('.')) {
    std::size_t digits = 0;
    // At most seven digits are taken; an eighth is rejected just below instead of being rounded,
    // as is a point with no digits.
    while (i < text.size() && Text::IsAsciiDigit(text[i]) && digits < 7) {
      fraction = fraction * 10 + (text[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || (i < text.size() && Text::IsAsciiDigit(text[i]))) return std::nullopt;
    // Scales the digits read up to ticks: ".5" reads as 5 and becomes 5000000.
    for (; digits < 7; ++digits) fraction *= 10;
  }
  int offsetMinutes = 0;
  // 'Z' leaves the offset at zero.
  if (expect('Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    const auto oh = number(2);
    if (!oh || !expect(':')) return std::nullopt;
    const auto om = number(2);
    if (!om || *oh > 14 || *om > 59) return std::nullopt;
    offsetMinutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Any trailing characters make the whole text invalid.
  if (i != text.size()) return std::nullopt;
  const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  // date.ok() rejects days such as February 30, and a leap second 60 fails the seconds check.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // The offset is subtracted: 10:00 at "+02:00" is 08:00 UTC.
  UtcTime result = UtcTime{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*s} +
                   Ticks{fraction} - minutes{offsetMinutes};
  return result;
}

}  // namespace Vorn::Platform
