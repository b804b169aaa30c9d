/*
 * Tests the text helpers: case-insensitive comparison folds only ASCII letters, white-space tests
 * and trimming work on decoded UTF-8 characters rather than on single bytes, and UTF-8 validation
 * rejects malformed sequences while repair always yields valid text.
 */
#include <gtest/gtest.h>

#include "Vorn.Platform/Text.h"

using namespace Vorn::Platform;

TEST(Text, FoldsOnlyAsciiLettersWhenIgnoringCase) {
  EXPECT_TRUE(Text::EqualsIgnoreCase("Runtime/Electron", "runtime/electron"));
  EXPECT_FALSE(Text::EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // Ä and ä stay apart
  // In raw byte order 'B' (0x42) sorts before 'a' (0x61), so a negative result shows that the
  // letters were folded before comparing.
  EXPECT_LT(Text::CompareIgnoreCase("a", "B"), 0);
  EXPECT_EQ(Text::CompareIgnoreCase("ABC", "abc"), 0);
}

TEST(Text, TellsUnicodeWhiteSpaceAfterDecoding) {
  EXPECT_TRUE(Text::IsNullOrWhiteSpace(""));
  EXPECT_TRUE(Text::IsNullOrWhiteSpace("  \t\r\n"));
  EXPECT_TRUE(Text::IsNullOrWhiteSpace("\xE2\x80\x83\xC2\xA0"));  // em space, no-break space
  EXPECT_FALSE(Text::IsNullOrWhiteSpace(" x "));
  EXPECT_FALSE(Text::IsNullOrWhiteSpace("\xA0"));  // a lone byte is not white space
  EXPECT_EQ(Text::Trim("\xE2\x80\x83 1.2.3\n\xC2\xA0"), "1.2.3");
}

TEST(Text, ReplacesInvalidUtf8) {
  struct Case {
    std::string input;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA4", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::IsValidUtf8(c.input), c.valid) << c.input;
    // Whatever the input, ToValidUtf8 must return text that IsValidUtf8 accepts, including input
    // that was valid to begin with.
    EXPECT_TRUE(Text::IsValidUtf8(Text::ToValidUtf8(c.input))) << c.input;
  }
  // The one bad byte becomes a single replacement sequence, while the letters on either side stay
  // as they were.
  EXPECT_EQ(Text::ToValidUtf8("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
}
