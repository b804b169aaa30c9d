// The rejected versions "install/update/rejected-versions.json". An accepted document takes
// one more rejection through the store, which rewrites it with its own writer: it must read
// back as the versions it held with that one added, as that writer's exact bytes.

#include <memory>
#include <optional>

#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/RejectedVersionStore.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
namespace Platform = Vorn::Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RejectedVersionStore store("install",
                                          std::make_shared<PhysicalLauncherFileSystem>());
  Vorn::Fuzzing::WriteInput(store.Path(), {data, size});

  std::optional<RejectedVersionMap> versions;
  if (!Vorn::Fuzzing::Accepts<Platform::JsonException, Platform::InvalidDataException,
                              Platform::ArgumentNullException>([&] { versions = store.Read(); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("adding a rejection and reading it back", [&] {
    store.Add("9.9.9", "health-supervision-failed");
    RejectedVersionMap expected = *versions;
    expected.Set("9.9.9", "health-supervision-failed");
    Expect(store.Read() == expected, "the rewritten versions read back changed");
    Expect(Platform::FileSystem::ReadAllBytes(store.Path()) ==
               RejectedVersionStore::Serialize(expected),
           "the rewritten document is not the versions' document");
  });
  return 0;
}
