#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Vorn.Launcher/LauncherServices.h"
#include "Vorn.Platform/Console.h"
#include "Vorn.Platform/Http.h"

namespace Vorn::Launcher::Program {

// The executable's entry: parses the command line, builds the run's services, runs
// the one command and returns the process exit code (0 success, 1 a reported
// failure, 2 an invalid command line).
int Main(const std::vector<std::string>& arguments);

// The same over a given event channel.
int Main(const std::vector<std::string>& arguments, Vorn::Platform::ITextWriter& output);

// The update-session factory of a run: each call builds a new CoreLauncherUpdateSession
// over the run's client, file system and log, with the built-in base address and the
// signing key read afresh from the executable, so a missing or malformed key fails the
// "update" command that asked for the session, never the start-up.
decltype(LauncherServices::UpdateSessionFactory) CreateUpdateSessionFactory(
    std::shared_ptr<Vorn::Platform::IHttpClient> httpClient,
    std::shared_ptr<ILauncherFileSystem> fileSystem, std::shared_ptr<ILauncherLog> log);

}  // namespace Vorn::Launcher::Program
