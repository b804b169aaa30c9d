/*
 * Table-driven tests of ProductVersionPolicy. Parse accepts exactly three dot-separated decimal
 * parts, each at most 2147483647, with at most one trailing "\n". EnsureCurrentOrNewer refuses
 * only a candidate older than the current version. Failures are compared by their
 * InvalidDataException message through FailureOf.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vorn.Launcher/ProductVersionPolicy.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using Vorn::Platform::InvalidDataException;

namespace {

const std::string invalid = "The product version is invalid.";
const std::string older = "The signed update manifest is older than the installed product version.";

// The message of the InvalidDataException the call throws, or "" when it passes.
template <typename F>
std::string FailureOf(F&& call) {
  // FailureOf returns "" when the call returns; any exception other than InvalidDataException
  // escapes and fails the test.
  try {
    call();
  } catch (const InvalidDataException& e) {
    return e.Message();
  }
  return "";
}

}  // namespace

// 2147483647 is the largest signed 32-bit value, and a single trailing newline is dropped.
TEST(ProductVersionPolicy, ParsesStableVersionsWithinThirtyTwoBits) {
  struct Case {
    std::string value;
    ParsedProductVersion expected;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2.3\n", {1, 2, 3}},
      {"0.0.0", {0, 0, 0}},
      {"2147483647.2147483647.2147483647", {2147483647, 2147483647, 2147483647}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProductVersionPolicy::Parse(c.value), c.expected) << "[" << c.value << "]";
  }
}

// Refused forms include a part one above the 32-bit limit, leading zeros, two or four parts,
// prefixes and suffixes, surrounding spaces, CRLF and two newlines.
TEST(ProductVersionPolicy, RefusesEveryOtherForm) {
  for (const std::string value :
       {"", " ", "\n", "2147483648.0.0", "1.2147483648.0", "0.0.99999999999999999999", "01.2.3",
        "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", " 1.2.3", "1.2.3 ", "1.2.3\r\n", "1.2.3\n\n"}) {
    EXPECT_EQ(FailureOf([&] { ProductVersionPolicy::Parse(value); }), invalid)
        << "[" << value << "]";
  }
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9 although it sorts lower as text. Equal
// versions pass. An invalid version on either side reports the invalid message rather than the
// older one.
TEST(ProductVersionPolicy, ComparesNumericallyAndRefusesOnlyOlderCandidates) {
  struct Case {
    std::string candidate;
    std::string current;
    std::string failure;
  } cases[] = {
      {"1.10.0", "1.9.9", ""},    {"2.0.0", "2.0.0", ""},
      {"2.0.0\n", "2.0.0", ""},   {"2.0.0", "2.0.1", older},
      {"1.9.9", "1.10.0", older}, {"1.2.3", "0.0.0", ""},
      {"0.0.0", "0.0.1", older},  {"10.0.0", "9.99.99", ""},
      {"1.2.3", "1.2", invalid},  // an invalid current version fails even for a valid candidate
      {"1.2", "1.2.3", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        FailureOf([&] { ProductVersionPolicy::EnsureCurrentOrNewer(c.candidate, c.current); }),
        c.failure)
        << c.candidate << " against " << c.current;
  }
}
