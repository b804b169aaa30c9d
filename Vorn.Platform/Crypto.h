#pragma once

// Hashing, signature verification, secure random bytes and Base64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform::Crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);

// Streaming SHA-256: Update any number of times, then Finish once. After Finish the
// hasher starts over, so one object may hash several inputs in turn.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const std::uint8_t> data);
  Sha256Digest Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether `signature` is a valid Ed25519 signature of `message` under the raw 32-byte
// `publicKey`. Any malformed input (a key or signature of the wrong length, a key that is
// not a curve point) is simply false.
bool VerifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

// Bytes from the system's cryptographically secure generator; a failure of the generator
// throws CryptographicException rather than handing out weak bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t count);
void FillRandom(std::span<std::uint8_t> out);

// Strict Base64 (standard alphabet, padded): only A-Z a-z 0-9 + /, a length that is a
// multiple of four, at most two '=' and only at the end, and the unused bits of the last
// symbol zero. Anything else throws FormatException. White space is not skipped: trimming
// is the caller's decision.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::span<const std::uint8_t> data);

// Every byte hashed through the SHA-256 functions above since the process started.
std::uint64_t BytesHashed();

}  // namespace Vorn::Platform::Crypto
