#pragma once

// The fetch of a release's signed manifest and its detached signature: both requests run
// at the same time on one client and are awaited together.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Cancellation.h"
#include "Vorn.Platform/Http.h"

namespace Vorn::Launcher {

struct ManifestPair {
  std::vector<std::uint8_t> Manifest;
  std::vector<std::uint8_t> Signature;

  bool operator==(const ManifestPair&) const = default;
};

namespace ManifestPairFetch {

inline constexpr std::int32_t MinimumManifestBytes = 1;
inline constexpr std::int32_t MaximumManifestBytes = 16'777'216;
inline constexpr std::int32_t SignatureBytes = 64;

// `relative` (no scheme, no leading '/') resolved against an absolute base address: the
// base's query and last path segment are replaced, so a base ending in '/' gains it.
std::string Resolve(std::string_view baseAddress, std::string_view relative);

// Fetches "stable/manifest.json" (1 to 16,777,216 bytes) and "stable/manifest.sig"
// (exactly 64 bytes) beneath the base address. When either fails the fetch fails with that
// failure; when both fail, with the manifest's.
ManifestPair FetchAsync(Platform::IHttpClient& client, std::string_view baseAddress,
                        const Platform::CancellationToken& cancellation);

}  // namespace ManifestPairFetch

}  // namespace Vorn::Launcher
