// The application's user-data schema document "user/user-data-schema.json", which only the
// application writes. An accepted state reads the same again, and the data-compatibility
// gate of a release with rules for two of the managed files either plans over it or refuses
// a recorded version the release cannot take; a planned migration never goes backwards nor
// repeats one the file already had.

#include <algorithm>
#include <optional>

#include "Vorn.Launcher/CoreLauncherUpdateSession.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Update.Core/Manifest/ReleaseManifest.h"
#include "Vorn.Update.Core/Planning/DataCompatibilityPlanner.h"
#include "fuzz/FuzzSupport.h"

using Vorn::Fuzzing::Expect;
using Vorn::Launcher::CoreLauncherUpdateSession;
namespace Core = Vorn::Update::Core;
namespace Platform = Vorn::Platform;

namespace {

Core::ReleaseManifest Release() {
  Core::ReleaseManifest release;
  release.DataCompatibility.Files.Add("vorn.env", {0, 4, 3, {"split-keys", "rename-host"}});
  release.DataCompatibility.Files.Add("update-session.json", {1, 2, 2, {"owner"}});
  return release;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Core::ReleaseManifest release = Release();
  Vorn::Fuzzing::WriteInput("user/user-data-schema.json", {data, size});

  std::optional<Core::UserDataSchemaState> state;
  if (!Vorn::Fuzzing::Accepts<Platform::InvalidDataException, Platform::ArgumentException>(
          [&] { state = CoreLauncherUpdateSession::ReadUserDataSchemas("user"); })) {
    return 0;
  }
  Vorn::Fuzzing::MustSucceed("reading the accepted state again", [&] {
    Expect(CoreLauncherUpdateSession::ReadUserDataSchemas("user") == *state,
           "the state reads differently the second time");
  });

  std::optional<Core::DataCompatibilityPlan> plan;
  if (!Vorn::Fuzzing::Accepts<Platform::InvalidDataException>(
          [&] { plan = Core::DataCompatibilityPlanner::Create(release, *state); })) {
    return 0;
  }
  for (const auto& migration : plan->Migrations) {
    const Core::UserDataSchemaEntry* recorded = state->Files.Find(migration.FileName);
    Expect(migration.CurrentSchemaVersion < migration.TargetSchemaVersion,
           "a planned migration does not go forwards");
    for (const auto& id : migration.Migrations) {
      Expect(recorded == nullptr ||
                 std::find(recorded->Migrations.begin(), recorded->Migrations.end(), id) ==
                     recorded->Migrations.end(),
             "a planned migration repeats one the file already had");
    }
  }
  return 0;
}
