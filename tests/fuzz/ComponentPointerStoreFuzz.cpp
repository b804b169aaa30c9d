// The pointer documents. The input is "install/current.json"; an accepted document is made
// previous by an activation of the map it holds, which rewrites it through the store's own
// writer, and both documents must read back as that map.

#include <optional>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"
#include "fuzz/FuzzSupport.h"

using namespace Vorn::Update::Core;
using Vorn::Fuzzing::Expect;
using Vorn::Platform::InvalidDataException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ComponentPointerStore store("install");
  Vorn::Fuzzing::RemoveIfPresent(store.PreviousPath());
  Vorn::Fuzzing::WriteInput(store.CurrentPath(), {data, size});

  std::optional<ComponentMap> map;
  if (!Vorn::Fuzzing::Accepts<InvalidDataException>(
          [&] { map = store.Read(store.CurrentPath()); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("activating the accepted map and reading it back", [&] {
    store.Activate(*map);
    Expect(store.Read(store.PreviousPath()) == *map, "previous.json reads as another map");
    Expect(store.Read(store.CurrentPath()) == *map, "current.json reads as another map");
    Expect(Vorn::Platform::FileSystem::ReadAllBytes(store.PreviousPath()) ==
               ComponentPointerStore::Serialize(*map),
           "previous.json is not the map's document");
  });
  return 0;
}
