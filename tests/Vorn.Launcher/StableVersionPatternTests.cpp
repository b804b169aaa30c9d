/*
 * Checks StableVersionPattern::IsMatch against a table of inputs. A match needs exactly three
 * dot-separated decimal numbers, each either 0 or without a leading zero. At most one trailing
 * line feed is allowed. It rejects prefixes, suffixes, a fourth part, empty parts, signs, carriage
 * returns and digits outside ASCII. How large a number is does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vorn.Launcher/StableVersionPattern.h"

using namespace Vorn::Launcher;

TEST(StableVersionPattern, MatchesThreeNumbersWithoutLeadingZerosAndOneFinalLineFeed) {
  struct Case {
    std::string value;
    bool matches;
  } cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"0.2.3", true},
      {"10.20.30", true},
      {"2147483648.0.0", true},  // the width is the conversion's business
      {"1.2.3\n", true},
      {"1.2.3\n\n", false},
      {"1.2.3\r\n", false},
      {"1.2.3\r", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"\n1.2.3", false},
      {"1.2\n.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.00", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {".1.2", false},
      {"1.2.", false},
      {"v1.2.3", false},
      {"1.2.3-beta", false},
      {"1.2.+3", false},
      {"1.2.\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE is not a digit here
      {"", false},
      {"\n", false},
  };
  for (const auto& c : cases) {
    // The value is shown in brackets in failure output, so leading and trailing whitespace is
    // visible.
    EXPECT_EQ(StableVersionPattern::IsMatch(c.value), c.matches) << "[" << c.value << "]";
  }
}
