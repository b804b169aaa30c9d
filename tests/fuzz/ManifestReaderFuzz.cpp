// The signed release manifest. The input is the manifest's bytes; it is signed with the
// test key, so that every rule behind the signature is reached. The system never writes a
// manifest (the publisher does), so an accepted one is only read again: the reader must
// come to the same manifest. The same bytes under a signature that does not hold are
// refused before anything of the document is read.

#include <optional>

#include "Support/ReleaseFixture.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Update::Core;
using Vorn::Fuzzing::Accepts;
using Vorn::Fuzzing::Expect;
using Vorn::Platform::CryptographicException;
using Vorn::Platform::InvalidDataException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> key = Vorn::Testing::TestSigningPublicKey();
  const std::span<const std::uint8_t> manifest(data, size);
  std::vector<std::uint8_t> signature = Vorn::Testing::SignWithTestKey(manifest);

  std::optional<ReleaseManifest> read;
  if (Accepts<InvalidDataException>(
          [&] { read = ManifestReader::ReadVerified(manifest, signature, key); })) {
    Vorn::Fuzzing::MustSucceed("reading the accepted manifest again", [&] {
      Expect(ManifestReader::ReadVerified(manifest, signature, key) == *read,
             "the same signed bytes read as another manifest");
    });
  }

  signature[size % signature.size()] ^= 0x01;
  Expect(!Accepts<CryptographicException>(
             [&] { ManifestReader::ReadVerified(manifest, signature, key); }),
         "a manifest under a signature that does not hold was accepted");
  return 0;
}
