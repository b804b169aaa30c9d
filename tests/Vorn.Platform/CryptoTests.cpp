/*
 * Checks SHA-256 hashing in one call and in pieces, and the running count of bytes hashed. It also
 * checks Ed25519 verification against fixed vectors and many altered copies of one vector, random
 * byte generation, and strict Base64. Keys, messages and signatures are kept as hex text and
 * turned into bytes by FromHex before each call. Digests are turned back into lowercase hex so
 * they compare directly with the expected strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/Bytes.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

using namespace Vorn::Platform;
using Vorn::Testing::Bytes;

namespace {

// Reads two hex digits per byte. A lone final digit never enters the loop.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Renders a digest as lowercase hex, matching the form of the expected strings.
std::string HexOf(const Crypto::Sha256Digest& digest) { return Text::ToHexLower(digest); }

}  // namespace

TEST(Crypto, Sha256GivesKnownAnswers) {
  struct Case {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The inputs are the empty message, a short one, a 56-byte message and a million bytes. For the
  // 56-byte message, 56 + 1 padding byte + 8 length bytes = 65 exceeds 64, so padding spills into
  // a second block.
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Crypto::Sha256(Bytes(c.input))), c.hex) << "length " << c.input.size();
  }
}

TEST(Crypto, Sha256HasherGivesTheSameDigestForAnySplitAndStartsOverAfterFinish) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  // One hasher is reused across every split, so each Finish must leave it empty for the next
  // round. Any leftover byte would change every later digest.
  Crypto::Sha256Hasher hasher;
  // Splits at 0 and at full length put all the data in one call, and a split at 55 leaves one byte
  // for the second call. The empty update in between must change nothing.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{55}, text.size()}) {
    const auto bytes = Bytes(text);
    hasher.Update(std::span(bytes).first(split));
    hasher.Update({});
    hasher.Update(std::span(bytes).subspan(split));
    EXPECT_EQ(HexOf(hasher.Finish()), expected) << "split at " << split;
  }
  // Byte by byte, crossing the 64-byte block boundary.
  const auto thousand = Bytes(std::string(1000, 'a'));
  Crypto::Sha256Hasher byteWise;
  // 1000 single-byte updates fill 15 whole 64-byte blocks (960 bytes) and leave a 40-byte tail for
  // Finish.
  for (std::uint8_t b : thousand) byteWise.Update(std::span(&b, 1));
  EXPECT_EQ(byteWise.Finish(), Crypto::Sha256(thousand));
  // Nothing added after Finish: the empty digest.
  EXPECT_EQ(HexOf(hasher.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, CountsEveryByteHashed) {
  // BytesHashed is a running total that is not reset, so the test measures the difference: 3 bytes
  // from the one-shot hash plus 5 from the hasher make 8.
  const std::uint64_t before = Crypto::BytesHashed();
  Crypto::Sha256(Bytes("abc"));
  Crypto::Sha256Hasher hasher;
  hasher.Update(Bytes("12345"));
  hasher.Finish();
  EXPECT_EQ(Crypto::BytesHashed() - before, 8u);
}

namespace {

// One verification case: key, message and signature as hex, plus a name printed when the case
// fails.
struct Ed25519Vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Published test vectors for Ed25519 (pure mode).
const Ed25519Vector ed25519Vectors[] = {
    {"empty message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"64 bytes", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

}  // namespace

TEST(Crypto, VerifiesPublishedEd25519Vectors) {
  for (const auto& v : ed25519Vectors) {
    EXPECT_TRUE(
        Crypto::VerifyEd25519(FromHex(v.publicKey), FromHex(v.message), FromHex(v.signature)))
        << v.name;
  }
}

TEST(Crypto, RefusesAnyAlteredOrMalformedEd25519Input) {
  // Vector 2 has a two-byte message, so flipping index 1 stays in range. Resizing to 3 appends one
  // zero byte.
  const auto& v = ed25519Vectors[2];
  const auto key = FromHex(v.publicKey);
  const auto message = FromHex(v.message);
  const auto signature = FromHex(v.signature);
  // Both helpers take the vector by value and return the altered copy, leaving key, message and
  // signature untouched for the other cases.
  auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> signature;
  } cases[] = {
      {"message bit", key, flipped(message, 1), signature},
      {"longer message", key, resized(message, 3), signature},
      {"empty message", key, {}, signature},
      {"signature R bit", key, message, flipped(signature, 0)},
      {"signature S bit", key, message, flipped(signature, 63)},
      {"other key", FromHex(ed25519Vectors[1].publicKey), message, signature},
      {"key bit", flipped(key, 5), message, signature},
      {"key 31 bytes", resized(key, 31), message, signature},
      {"key 33 bytes", resized(key, 33), message, signature},
      {"empty key", {}, message, signature},
      {"signature 63 bytes", key, message, resized(signature, 63)},
      {"signature 65 bytes", key, message, resized(signature, 65)},
      {"empty signature", key, message, {}},
      {"key not a point", std::vector<std::uint8_t>(32, 0xFF), message, signature},
      {"all zero", std::vector<std::uint8_t>(32, 0), message, std::vector<std::uint8_t>(64, 0)},
  };
  // Every case must return false rather than throw, because an escaping exception fails the test.
  // The cases include keys and signatures one byte short or long, empty inputs, a flipped bit in
  // each signature half (index 0 and index 63), and another vector's valid key.
  for (const auto& c : cases) {
    EXPECT_FALSE(Crypto::VerifyEd25519(c.key, c.message, c.signature)) << c.name;
  }
  // The untouched vector still passes after all those failures.
  EXPECT_TRUE(Crypto::VerifyEd25519(key, message, signature));
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
  // A request for zero bytes yields an empty vector without error.
  EXPECT_TRUE(Crypto::RandomBytes(0).empty());
  const auto a = Crypto::RandomBytes(32);
  const auto b = Crypto::RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws match by chance with probability 2^-256, and the 16-byte fill stays all zero
  // with probability 2^-128, so these checks do not fail spuriously in practice.
  EXPECT_NE(a, b);
  std::vector<std::uint8_t> buffer(16, 0);
  Crypto::FillRandom(buffer);
  EXPECT_NE(buffer, std::vector<std::uint8_t>(16, 0));
}

TEST(Crypto, Base64RoundTripsEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  // Inputs of 0 to 6 bytes cover every remainder modulo 3: remainder 1 ends in "==", remainder 2
  // in "=", and remainder 0 needs no padding. The last case hits alphabet indices 62 and 63, the
  // '+' and '/' symbols.
  for (const auto& c : cases) {
    EXPECT_EQ(Crypto::EncodeBase64(Bytes(c.bytes)), c.text) << c.text;
    EXPECT_EQ(Crypto::DecodeBase64(c.text), Bytes(c.bytes)) << c.text;
  }
}

TEST(Crypto, Base64DecodesATrimmedKeyTextToThirtyTwoBytes) {
  const auto key = FromHex(ed25519Vectors[0].publicKey);
  const std::string text = Crypto::EncodeBase64(key);
  // 32 bytes are ten full 3-byte groups plus 2 left over. That makes 11 groups of four symbols, 44
  // characters in all, ending in one '='.
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  // The stored forms add spaces, a tab, CR LF or a UTF-8 no-break space around the text. Trim must
  // strip all of them, since the strict decoder refuses any of them.
  for (const std::string& stored :
       {text, text + "\n", "  " + text + " \r\n", "\t" + text, "\xC2\xA0" + text + "\n"}) {
    EXPECT_EQ(Crypto::DecodeBase64(Text::Trim(stored)), key) << stored;
  }
}

TEST(Crypto, Base64RefusesEverythingButTheStrictForm) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // The well-formed key decodes to 32 bytes, so each case below fails only because of its own
  // flaw.
  ASSERT_EQ(Crypto::DecodeBase64(key).size(), 32u);
  // For "Zh==", one byte uses 8 of the 12 bits two symbols carry, and 'h' (index 33) leaves its
  // low 4 bits as 0001. For "Zm9=", 16 of 18 bits are used, and '9' (index 61) has low bits 01. In
  // the key, 'p' in place of 'o' sets a low bit that must be zero.
  const std::string cases[] = {
      "Zg=",       // length not a multiple of four
      "Zg",        // unpadded
      "Zm9vY",     // unpadded
      "Z===",      // three padding characters
      "====",      // padding only
      "Zg==Zg==",  // padding in the middle
      "Z=g=",      // padding before a symbol
      "=Zm8",      // padding first
      "Zm8 ",      // white space inside is not skipped
      " Zm9v",
      "Zm9v\n",
      "Zm-v",  // URL-safe alphabet
      "Zm_v",
      "Zm\xC3\xA4",             // non-ASCII
      std::string("Zm\0v", 4),  // an embedded NUL must not end the text early
      "Zh==",                   // unused bits of the last symbol not zero
      "Zm9=",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",    // 43 characters
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo==",  // 45 characters
  };
  for (const auto& text : cases) {
    // Each text must throw FormatException; a quiet result or another exception type fails the
    // case.
    EXPECT_THROW(Crypto::DecodeBase64(text), FormatException) << "[" << text << "]";
  }
}
