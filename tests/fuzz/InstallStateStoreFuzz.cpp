// The install state "install/update/install-state.json". An accepted document is written
// again by the store's own writer and must read back as the same state, as that writer's
// exact bytes.

#include <memory>
#include <optional>

#include "Vorn.Launcher/InstallStateStore.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Launcher;
using Vorn::Fuzzing::Expect;
namespace Core = Vorn::Update::Core;
namespace Platform = Vorn::Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process and shared by every input; each run first overwrites the file at its
  // Path, so no earlier input's state carries over.
  static const InstallStateStore store("install", std::make_shared<PhysicalLauncherFileSystem>());
  // The component map each Read is given, with the single component app/main at app/main/1.0.0
  // under the full install path.
  static const Core::ComponentMap current{
      Platform::FileSystem::GetFullPath("install"),
      Core::ComponentDictionary({{"app/main", "app/main/1.0.0"}})};
  Vorn::Fuzzing::WriteInput(store.Path(), {data, size});

  std::optional<Core::InstallState> state;
  // A JSON, invalid-data or argument exception counts as the input being refused, and the run ends
  // without the round-trip checks.
  if (!Vorn::Fuzzing::Accepts<Platform::JsonException, Platform::InvalidDataException,
                              Platform::ArgumentException>(
          [&] { state = store.Read("1.0.0", current); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("writing the accepted state and reading it back", [&] {
    // Overwrites the fuzzed file, so the second Read and the byte comparison both see only the
    // writer's output.
    store.Write(*state);
    Expect(store.Read("1.0.0", current) == *state, "the written state reads back changed");
    Expect(Platform::FileSystem::ReadAllBytes(store.Path()) == InstallStateStore::Serialize(*state),
           "the written document is not the state's document");
  });
  return 0;
}
