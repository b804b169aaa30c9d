// The health file "health/launch.json" that the started application writes and the health
// supervisor polls for its launch token. The system has no writer of its own for it, so the
// property is that of a pure reader: whatever the file holds, the supervisor answers yes or
// no without failing (a collision with the writer is a no, to be tried again next round),
// and the same bytes always give the same answer.

#include <memory>

#include "Vorn.Launcher/HealthSupervisor.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/SystemLauncherClock.h"
#include "fuzz/FuzzSupport.h"

using Vorn::Fuzzing::Expect;
using namespace Vorn::Launcher;

namespace {

// The token the seeds carry, as the launcher makes them: 64 lower-case hex digits.
constexpr std::string_view token =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* path = "health/launch.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HealthSupervisor supervisor(std::make_shared<PhysicalLauncherFileSystem>(),
                                     std::make_shared<SystemLauncherClock>());
  Vorn::Fuzzing::WriteInput(path, {data, size});

  bool first = false;
  Vorn::Fuzzing::MustSucceed("looking for the token",
                             [&] { first = supervisor.ContainsToken(path, token); });
  if (Vorn::Fuzzing::Tracing()) Vorn::Fuzzing::Trace(first ? "accepted" : "refused");
  Vorn::Fuzzing::MustSucceed("looking for the token again", [&] {
    Expect(supervisor.ContainsToken(path, token) == first,
           "the same health file answers differently the second time");
  });
  return 0;
}
