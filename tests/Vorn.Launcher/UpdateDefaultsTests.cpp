/*
 * Checks how UpdateDefaults::ReadManifestPublicKey turns the embedded resource bytes into the
 * update signing key. Text around the Base64 is tolerated: one leading byte-order mark plus
 * surrounding blanks. Failures are split by kind: a decoded length other than 32 bytes gives
 * InvalidDataException, the decoder's own FormatException passes through unchanged, and an absent
 * resource gives InvalidOperationException. The built-in server address and the manifest and
 * signature paths are checked as fixed values.
 */
#include <gtest/gtest.h>

#include <string>

#include "Support/ReleaseFixture.h"
#include "Support/TempDirectory.h"
#include "Vorn.Launcher/UpdateDefaults.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"

using namespace Vorn::Launcher;
using namespace Vorn::Platform;

namespace {

// Copies the characters into a byte vector so each case reaches the reader as raw bytes.
std::vector<std::uint8_t> ReadKey(const std::string& text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return UpdateDefaults::ReadManifestPublicKey(std::span<const std::uint8_t>(bytes));
}

}  // namespace

TEST(UpdateDefaults, ReadsTheSameKeyWhateverSurroundsItsBase64) {
  // The resource as the build embeds it: 44 Base64 characters and a line feed.
  const std::string resource = Vorn::Testing::ReadFile(Vorn::Testing::TestSigningPublicKeyFile());
  // 32 key bytes encode to 44 Base64 characters with one padding sign, so 45 means exactly one
  // trailing line feed.
  ASSERT_EQ(resource.size(), 45u);
  const std::string base64 = resource.substr(0, 44);
  const auto expected = Vorn::Testing::TestSigningPublicKey();
  const std::string cases[] = {
      resource,
      base64,
      "\xEF\xBB\xBF" + resource,
      "  \t" + base64 + " \r\n\r\n",
      "\xEF\xBB\xBF \n" + base64 + "\xE2\x80\x83",  // a byte-order mark, then blanks
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadKey(text), expected);
  }
}

TEST(UpdateDefaults, RefusesAKeyThatIsNotThirtyTwoBytes) {
  // Sizes just below, just above and well away from 32, all validly encoded, so only the length
  // rule can refuse them.
  for (const std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> key(size, 0x5A);
    try {
      ReadKey(Crypto::EncodeBase64(key) + "\n");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidDataException& failure) {
      EXPECT_STREQ(failure.what(), "The update signing public key is invalid.");
    }
  }
}

TEST(UpdateDefaults, TextThatIsNotBase64FailsAsTheDecoderDoes) {
  const std::string resource = Vorn::Testing::ReadFile(Vorn::Testing::TestSigningPublicKeyFile());
  const std::string base64 = resource.substr(0, 44);
  // Each case breaks the Base64 itself: 43 characters is not a multiple of four, and a blank or
  // two other bytes sit inside the text rather than around it.
  const std::string cases[] = {
      "not a key at all!",
      base64.substr(0, 43),
      base64.substr(0, 20) + " " + base64.substr(20),
      base64.substr(0, 20) + "\xC3\xA9" + base64.substr(22),
      "\xEF\xBB\xBF\xEF\xBB\xBF" + resource,  // only one byte-order mark is dropped
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ReadKey(text), FormatException);
  }
}

TEST(UpdateDefaults, AMissingResourceMeansTheKeyIsMissing) {
  try {
    // std::nullopt stands for no resource at all, which is reported as missing rather than
    // invalid.
    UpdateDefaults::ReadManifestPublicKey(std::nullopt);
    FAIL() << "accepted";
  } catch (const InvalidOperationException& failure) {
    EXPECT_STREQ(failure.what(), "The update signing public key is missing.");
  }
}

TEST(UpdateDefaults, TheBuiltInBaseAddressIsHttpsBeneathUpload) {
  const std::string& address = UpdateDefaults::BaseAddress();
  EXPECT_TRUE(address.starts_with("https://")) << address;
  EXPECT_TRUE(address.ends_with("/upload/")) << address;
  EXPECT_EQ(UpdateDefaults::ManifestPath, "stable/manifest.json");
  EXPECT_EQ(UpdateDefaults::SignaturePath, "stable/manifest.sig");
}
