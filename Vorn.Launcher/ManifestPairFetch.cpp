#include "Vorn.Launcher/ManifestPairFetch.h"

#include "Vorn.Launcher/BoundedHttpResponse.h"
#include "Vorn.Launcher/UpdateDefaults.h"

namespace Vorn::Launcher::ManifestPairFetch {

using namespace Vorn::Platform;

std::string Resolve(std::string_view baseAddress, std::string_view relative) {
  std::string_view base = baseAddress.substr(0, baseAddress.find_first_of("?#"));
  const auto authority = base.find("://");
  const auto pathStart = authority == std::string_view::npos ? 0 : base.find('/', authority + 3);
  if (pathStart == std::string_view::npos) return std::string(base) + "/" + std::string(relative);
  return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(relative);
}

ManifestPair FetchAsync(IHttpClient& client, std::string_view baseAddress,
                        const CancellationToken& cancellation) {
  // Both requests are under way before either is awaited. The manifest is awaited first:
  // its failure is the one reported when both fail, and reading it also moves the
  // signature's transfer along.
  auto manifest =
      BoundedHttpResponse::Start(client, Resolve(baseAddress, UpdateDefaults::ManifestPath),
                                 MinimumManifestBytes, MaximumManifestBytes, cancellation);
  auto signature =
      BoundedHttpResponse::Start(client, Resolve(baseAddress, UpdateDefaults::SignaturePath),
                                 SignatureBytes, SignatureBytes, cancellation);
  ManifestPair pair;
  pair.Manifest = manifest.ReadAsync();
  pair.Signature = signature.ReadAsync();
  return pair;
}

}  // namespace Vorn::Launcher::ManifestPairFetch
