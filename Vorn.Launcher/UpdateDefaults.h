#pragma once

// The update server's built-in base address, the two documents of a release beneath it, and
// the update-signing public key embedded in the executable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Launcher::UpdateDefaults {

inline constexpr std::string_view ManifestPath = "stable/manifest.json";
inline constexpr std::string_view SignaturePath = "stable/manifest.sig";
inline constexpr std::string_view PublicKeyResourceName = "Vorn.Launcher.update-public-key.txt";
// Certificate authorities trusted for the update server besides the system's (PEM); a
// build normally has none.
inline constexpr std::string_view AuthoritiesResourceName = "Vorn.Launcher.update-authorities.pem";

// The built-in base address: https, its path ending in "/upload/". A build constant.
const std::string& BaseAddress();

// The 32-byte Ed25519 key from the embedded resource. Read afresh on every call.
std::vector<std::uint8_t> ReadManifestPublicKey();

// The same from the bytes of a resource; absent bytes mean the resource is missing
// (InvalidOperationException "The update signing public key is missing."). The text is
// UTF-8, a byte-order mark at its start is dropped, white space at both ends is ignored and
// the rest must be strict Base64 (else FormatException) of exactly 32 bytes (else
// InvalidDataException "The update signing public key is invalid.").
std::vector<std::uint8_t> ReadManifestPublicKey(
    const std::optional<std::span<const std::uint8_t>>& resource);

// The embedded extra certificate authorities, empty when the build has none.
std::vector<std::uint8_t> UpdateServerAuthorities();

}  // namespace Vorn::Launcher::UpdateDefaults
