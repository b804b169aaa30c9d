/*
 * Checks VersionDirectoryPattern::IsMatch against a table of names, each paired with whether it
 * must match. The accepted names fall into four whole-name forms: a dotted three-number version
 * with an optional non-empty hyphen tail of letters, digits, dots or hyphens; 40 lower-case hex
 * digits; 64 lower-case hex digits; and a lower-case 'v', a three-number version, a hyphen and 40
 * lower-case hex digits. Anything around or beyond those forms must be rejected, including stray
 * spaces, a final line feed, upper-case hex and non-ASCII digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vorn.Update.Core/Paths/VersionDirectoryPattern.h"

using namespace Vorn::Update::Core;

namespace {

// Forty lower-case hex digits, used whole and also cut or lengthened by one character to show that
// only this exact length matches.
const std::string Hex40 = "0123456789abcdef0123456789abcdef01234567";
// Sixty-four lower-case hex digits, the second accepted hex length, likewise cut and lengthened by
// one in the table.
const std::string Hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST(VersionDirectoryPattern, MatchesTheFourWholeNameFormsOnly) {
  struct Case {
    std::string name;
    bool matches;
  } cases[] = {
      {"1.2.3", true},
      {"01.2.3", true},  // leading zeros are no obstacle
      {"1.2.3-beta.1", true},
      {"1.2.3-RC-2", true},
      {"1.2.3--", true},
      {"1.2.3-.", true},
      {"123.456.789", true},
      {Hex40, true},
      {Hex64, true},
      {"v1.2.3-" + Hex40, true},
      {"v01.20.300-" + Hex40, true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3+build", false},
      {"1.2.3-", false},  // an empty tail
      {"1.2.3-beta_1", false},
      {"1.2.3-beta+1", false},
      {".1.2.3", false},
      {"1..2.3", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"1.2.3\n", false},  // a name may hold a final line feed here; it is no version
      {"1.2.3-beta\n", false},
      {Hex40 + "\n", false},
      {"v1.2.3", false},
      {"V1.2.3-" + Hex40, false},
      {"v1.2.3-" + Hex40.substr(1), false},
      {"v1.2.3-" + Hex40 + "0", false},
      {"v1.2.3_" + Hex40, false},
      {"v1.2-" + Hex40, false},
      {Hex40.substr(1), false},
      {Hex40 + "0", false},
      {Hex64.substr(1), false},
      {Hex64 + "0", false},
      {"0123456789ABCDEF0123456789ABCDEF01234567", false},  // upper-case hex
      {"0123456789abcdeg0123456789abcdef01234567", false},
      {"current", false},
      {"1.2.\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE is not a digit here
      {"", false},
      {"1.2.", false},
  };
  // The name is printed inside brackets so that a leading or trailing space or line feed stays
  // visible in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(VersionDirectoryPattern::IsMatch(c.name), c.matches) << "[" << c.name << "]";
  }
}
