#include <gtest/gtest.h>

#include <string>

#include "Vorn.Platform/Curl/CurlLibrary.h"
#include "Vorn.Platform/Errors.h"

namespace {

using Vorn::Platform::HttpRequestException;
using Vorn::Platform::Curl::OpenCurlLibrary;

TEST(CurlLibrary, NamesTheLibraryOrTheFunctionThatIsMissing) {
  struct Case {
    const char* curl;
    const char* ssl;
    std::string message;
  };
  const Case cases[] = {
      {"libvorn-absent.so.1", "libssl.so.3",
       "The HTTP library libvorn-absent.so.1 could not be loaded (libvorn-absent.so.1: cannot "
       "open shared object file: No such file or directory)."},
      // The C library is there but is not libcurl: the first function looked up is missing.
      {"libc.so.6", "libssl.so.3",
       "The HTTP library libc.so.6 lacks the function curl_global_init."},
      {"libcurl.so.4", "libc.so.6",
       "The HTTP library libc.so.6 lacks the function SSL_CTX_get_cert_store."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.curl) + " " + c.ssl);
    try {
      OpenCurlLibrary(c.curl, c.ssl);
      ADD_FAILURE() << "no failure";
    } catch (const HttpRequestException& failure) {
      EXPECT_EQ(failure.Message(), c.message);
      EXPECT_FALSE(failure.StatusCode().has_value());
    }
  }
}

TEST(CurlLibrary, ResolvesEveryFunctionOfTheSystemsLibrary) {
  const auto library = OpenCurlLibrary("libcurl.so.4", "libssl.so.3");
  // A member added to the table but never looked up would stay empty and crash at its first
  // call; every member is a function pointer, so the table reads as an array of them.
  const void* const* entries = reinterpret_cast<const void* const*>(&library);
  for (std::size_t i = 0; i < sizeof library / sizeof(void*); ++i) {
    EXPECT_NE(entries[i], nullptr) << "entry " << i;
  }
}

}  // namespace
