/*
 * Supplies the update server's base address, kept in a function-local static built on the first
 * call, and reads two embedded resources: the update-signing key, decoded from Base64 text and
 * required to be 32 bytes, and an optional bundle of certificate authorities that is copied out as
 * raw bytes.
 */
#include "Vorn.Launcher/UpdateDefaults.h"

#include "Vorn.Launcher/BuildSettings.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher::UpdateDefaults {

using namespace Vorn::Platform;

const std::string& BaseAddress() {
  static const std::string address(BuildSettings::UpdateBaseAddress());
  return address;
}

std::vector<std::uint8_t> ReadManifestPublicKey() {
  return ReadManifestPublicKey(BuildSettings::FindResource(PublicKeyResourceName));
}

std::vector<std::uint8_t> ReadManifestPublicKey(
    const std::optional<std::span<const std::uint8_t>>& resource) {
  if (!resource) throw InvalidOperationException("The update signing public key is missing.");
  std::string_view text(reinterpret_cast<const char*>(resource->data()), resource->size());
  // The byte-order mark is stripped before trimming, so the text handed to the Base64 decoder
  // starts right after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::uint8_t> key = Crypto::DecodeBase64(Text::Trim(text));
  if (key.size() != 32) throw InvalidDataException("The update signing public key is invalid.");
  return key;
}

std::vector<std::uint8_t> UpdateServerAuthorities() {
  const auto resource = BuildSettings::FindResource(AuthoritiesResourceName);
  // A build without this resource gets an empty vector rather than an exception, unlike a missing
  // signing key.
  if (!resource) return {};
  return {resource->begin(), resource->end()};
}

}  // namespace Vorn::Launcher::UpdateDefaults
