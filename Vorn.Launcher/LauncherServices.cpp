#include "Vorn.Launcher/LauncherServices.h"

#include "Vorn.Launcher/IUpdateSessionStateWriter.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

namespace {

UpdateLease LeaseNotAvailable(const std::string&) {
  throw Vorn::Platform::InvalidOperationException("The update lease is not available.");
}

ProcessPathSet LiveProcessPathsNotAvailable() {
  throw Vorn::Platform::InvalidOperationException("The running process list is not available.");
}

}  // namespace

LauncherServices::LauncherServices()
    : TokenFactory(&LauncherServices::CreateToken),
      LeaseFactory(&LeaseNotAvailable),
      LiveProcessPathsProvider(&LiveProcessPathsNotAvailable),
      SessionStateWriter(std::make_shared<NullUpdateSessionStateWriter>()) {}

std::string LauncherServices::CreateToken() {
  return Vorn::Platform::Text::ToHexLower(Vorn::Platform::Crypto::RandomBytes(32));
}

}  // namespace Vorn::Launcher
