/*
 * Gives the run's services their defaults: launch tokens from CreateToken, install leases from
 * InstallUpdateLease::Acquire, the live-process listing and a NullUpdateSessionStateWriter; the
 * entry point sets or replaces the rest.
 */
#include "Vorn.Launcher/LauncherServices.h"

#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Launcher/InstallUpdateLease.h"
#include "Vorn.Launcher/LiveProcessPaths.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

LauncherServices::LauncherServices()
    : TokenFactory(&LauncherServices::CreateToken),
      LeaseFactory([](const std::string& installRoot) -> UpdateLease {
        return InstallUpdateLease::Acquire(installRoot);
      }),
      LiveProcessPathsProvider(&LiveProcessPaths::Capture),
      SessionStateWriter(std::make_shared<NullUpdateSessionStateWriter>()) {}

std::string LauncherServices::CreateToken() {
  // 32 bytes always become 64 hex digits, so every token has the same length.
  return Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::RandomBytes(32));
}

}  // namespace Vorn::Launcher
