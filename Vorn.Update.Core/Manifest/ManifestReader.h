#pragma once

#include <cstdint>
#include <span>

#include "Vorn.Update.Core/Manifest/ReleaseManifest.h"

// Turns a fetched release manifest and its detached signature into a verified, validated
// ReleaseManifest, or refuses them. Nothing in the document is looked at before its
// signature holds; every rule the planner, the downloader and the transaction rely on is
// enforced here, so that they never see a manifest that breaks one.
namespace Vorn::Update::Core::ManifestReader {

// The signature must be 64 bytes and the key 32, and the signature must verify over the
// exact manifest bytes: else CryptographicException "The update manifest signature is
// invalid.". Then the document is read and validated; every refusal is an
// InvalidDataException with the rule's own message. Reads nothing but its arguments.
ReleaseManifest ReadVerified(std::span<const std::uint8_t> manifest,
                             std::span<const std::uint8_t> signature,
                             std::span<const std::uint8_t> publicKey);

}  // namespace Vorn::Update::Core::ManifestReader
