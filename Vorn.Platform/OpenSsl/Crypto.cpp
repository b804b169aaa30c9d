#include "Vorn.Platform/Crypto.h"

#include <atomic>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/OpenSsl/CryptoLibrary.h"

namespace Vorn::Platform::Crypto {
namespace {

using OpenSsl::LibCrypto;

std::atomic<std::uint64_t> bytesHashed{0};

// Fetching an algorithm walks the provider tables; doing it per hash would cost more than
// hashing a small file. The fetched object lives for the whole process on purpose.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const algorithm = LibCrypto().EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) {
    throw CryptographicException("The SHA-256 algorithm is not available.");
  }
  return algorithm;
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { LibCrypto().EVP_MD_CTX_free(context); }
};
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { LibCrypto().EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL accepts a null pointer with length zero in most calls but not all; an empty
// span may carry one, so empty input always points here instead.
const unsigned char emptyInput = 0;

const unsigned char* BytesOf(std::span<const std::uint8_t> data) {
  return data.empty() ? &emptyInput : data.data();
}

void StartDigest(EVP_MD_CTX* context) {
  if (LibCrypto().EVP_DigestInit_ex2(context, Sha256Algorithm(), nullptr) != 1) {
    LibCrypto().ERR_clear_error();
    throw CryptographicException("The SHA-256 hash could not be started.");
  }
}

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 symbol, or -1 for anything outside the alphabet ('=' included).
int Base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void ThrowInvalidBase64() {
  throw FormatException("The input is not a valid Base64 string.");
}

}  // namespace

struct Sha256Hasher::Context {
  MdContextPtr md;
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
  context_->md.reset(LibCrypto().EVP_MD_CTX_new());
  if (!context_->md) {
    throw CryptographicException("The SHA-256 hash could not be started.");
  }
  StartDigest(context_->md.get());
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::span<const std::uint8_t> data) {
  if (LibCrypto().EVP_DigestUpdate(context_->md.get(), BytesOf(data), data.size()) != 1) {
    LibCrypto().ERR_clear_error();
    throw CryptographicException("The SHA-256 hash could not be updated.");
  }
  bytesHashed.fetch_add(data.size(), std::memory_order_relaxed);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (LibCrypto().EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    LibCrypto().ERR_clear_error();
    throw CryptographicException("The SHA-256 hash could not be finished.");
  }
  StartDigest(context_->md.get());
  return digest;
}

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Hasher hasher;
  hasher.Update(data);
  return hasher.Finish();
}

bool VerifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  constexpr std::size_t keyLength = 32;
  constexpr std::size_t signatureLength = 64;
  if (publicKey.size() != keyLength || signature.size() != signatureLength) {
    return false;
  }
  PkeyPtr key(LibCrypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(),
                                                      publicKey.size()));
  MdContextPtr context(LibCrypto().EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named; the one-shot call is the only form
  // OpenSSL offers for it.
  const bool verified =
      key && context &&
      LibCrypto().EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      LibCrypto().EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                   BytesOf(message), message.size()) == 1;
  // A failed verification leaves entries on the thread's error queue; clear them so that
  // they cannot be mistaken later for the cause of an unrelated failure.
  LibCrypto().ERR_clear_error();
  return verified;
}

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    ThrowInvalidBase64();
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t symbols = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // '=' anywhere before the final padding is refused here, as is every foreign byte.
    const int value = Base64Value(text[i]);
    if (value < 0) {
      ThrowInvalidBase64();
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // With one '=' the last quantum holds 18 bits (2 left over), with two it holds 12
  // (4 left over). Those bits must be zero, or two texts would decode to the same bytes.
  if (accumulator != 0) {
    ThrowInvalidBase64();
  }
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(base64Alphabet[(group >> 18) & 63]);
    out.push_back(base64Alphabet[(group >> 12) & 63]);
    out.push_back(base64Alphabet[(group >> 6) & 63]);
    out.push_back(base64Alphabet[group & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(base64Alphabet[(group >> 18) & 63]);
    out.push_back(base64Alphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? base64Alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::uint64_t BytesHashed() { return bytesHashed.load(std::memory_order_relaxed); }

}  // namespace Vorn::Platform::Crypto
