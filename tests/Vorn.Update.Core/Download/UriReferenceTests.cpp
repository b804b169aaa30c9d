/*
 * Checks the URI reference helpers against tables of inputs and expected results. IsAbsolute sorts
 * text by whether it starts with a scheme. Resolve joins a base and a reference into one address,
 * and it must throw FormatException for input the parser cannot read. Each table row runs under
 * SCOPED_TRACE, so a failed expectation names the row that broke and not just the loop.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Download/UriReference.h"

namespace UriReference = Vorn::Update::Core::UriReference;

namespace {

// Judging by the rows, a scheme is a letter followed by letters, digits, plus, minus or dots and
// then a colon. A leading digit or an empty scheme makes the text relative. A reference that
// begins with two slashes also counts as relative, because it has no scheme.
TEST(UriReference, TellsAbsoluteAddressesFromRelativeOnes) {
  struct Case {
    const char* text;
    bool absolute;
  };
  const Case cases[] = {
      {"https://updates.example/upload/", true},
      {"http://127.0.0.1:8080/upload/", true},
      {"file:///srv/upload/", true},
      {"a+b-c.d:rest", true},
      {"upload/", false},
      {"/upload/", false},
      {"//host/upload/", false},
      {"", false},
      {"1http://x/", false},
      {":no-scheme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UriReference::IsAbsolute(c.text), c.absolute);
  }
}

// The first four rows show how the base's last segment is treated. With a trailing slash, the
// reference goes below that segment. Without one, the reference replaces it. A bare host gains a
// slash before the reference. The base's query and fragment do not carry into a resolved path
// reference.
TEST(UriReference, ResolvesReferencesAsTheStandardDoes) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"https://u.example/upload/", "files/sha256/ab/abc",
       "https://u.example/upload/files/sha256/ab/abc"},
      {"https://u.example/upload", "files/x", "https://u.example/files/x"},
      {"https://u.example", "files/x", "https://u.example/files/x"},
      {"https://u.example/upload/?q=1#f", "files/x", "https://u.example/upload/files/x"},
      // The classic resolution examples, all over one base.
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      {"http://a/b/c/d;p?q", "https://other/x/../y", "https://other/y"},
      // An empty path stays empty, whichever side it comes from; a fragment of its own
      // replaces the base's.
      {"http://a/b/c/d;p?q", "https://other", "https://other"},
      {"http://a/b/c/d;p?q", "//g?y#s", "http://g?y#s"},
      {"https://u.example", "?y", "https://u.example?y"},
      {"http://a/b?q#f", "#s", "http://a/b?q#s"},
      {"http://a/b?q#f", "", "http://a/b?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    EXPECT_EQ(UriReference::Resolve(c.base, c.reference), c.expected);
  }
}

// Two inputs must throw FormatException rather than return a string: a base that is no address at
// all, and a reference whose bracketed host is never closed.
TEST(UriReference, RefusesAddressesTheUrlParserCannotRead) {
  struct Case {
    const char* base;
    const char* reference;
  };
  const Case cases[] = {
      {"not an address", "files/x"},
      {"https://u.example/upload/", "https://[::1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    EXPECT_THROW(UriReference::Resolve(c.base, c.reference), Vorn::Platform::FormatException);
  }
}

}  // namespace
