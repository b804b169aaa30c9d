/*
 * Runs one launcher invocation: parses the command line, builds the run's services around a
 * JSON-line reporter on the given output, and hands the command to LauncherApplication. A failure
 * before the application runs is reported as one "error" event and ends the run with 2 for bad
 * arguments or 1 for any other platform failure. After that, the application's own exit code is
 * returned. The reporter is built before parsing so that even a parse failure reaches the output.
 */
#include "Vorn.Launcher/Program.h"

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "Vorn.Launcher/CoreLauncherUpdateSession.h"
#include "Vorn.Launcher/FileLauncherLog.h"
#include "Vorn.Launcher/HealthSupervisor.h"
#include "Vorn.Launcher/JsonLineReporter.h"
#include "Vorn.Launcher/LauncherApplication.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherServices.h"
#include "Vorn.Launcher/PhysicalLauncherFileSystem.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/SystemLauncherClock.h"
#include "Vorn.Launcher/SystemProcessRunner.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Launcher/UpdateDefaults.h"
#include "Vorn.Launcher/UpdateSessionStateWriter.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Startup.h"

namespace Vorn::Launcher::Program {

namespace {

// The directory whose "update" directory holds the log.
std::string LogRoot(const LauncherCommand& command) {
  return std::visit(
      Overloaded{
          [](const LaunchArguments& launch) { return launch.InstallRoot; },
          [](const UpdateArguments& update) { return update.InstallRoot; },
          [](const ReplaceLauncherArguments& replacement) {
            // For "replace-launcher" the log goes beside the entry point being replaced; a target
            // with no directory throws here, which the setup catch turns into exit code 1.
            std::string directory = FileSystem::GetDirectoryName(replacement.Target);
            if (directory.empty()) {
              throw InvalidOperationException("The launcher replacement target has no directory.");
            }
            return directory;
          },
      },
      command);
}

// A broken output must not throw out of Main; the exit code is still returned.
void ReportQuietly(IUpdateReporter& reporter, const LauncherEvent& value) noexcept {
  try {
    reporter.Report(value);
  } catch (...) {
  }
}

}  // namespace

decltype(LauncherServices::UpdateSessionFactory) CreateUpdateSessionFactory(
    std::shared_ptr<Vorn::Platform::IHttpClient> httpClient,
    std::shared_ptr<ILauncherFileSystem> fileSystem, std::shared_ptr<ILauncherLog> log) {
  // The captured shared pointers keep the client, file system and log alive for as long as the
  // factory exists, beyond this setup scope.
  return [httpClient = std::move(httpClient), fileSystem = std::move(fileSystem),
          log = std::move(log)](
             const UpdateArguments& arguments) -> std::unique_ptr<ILauncherUpdateSession> {
    return std::make_unique<CoreLauncherUpdateSession>(
        arguments, httpClient, UpdateDefaults::BaseAddress(),
        UpdateDefaults::ReadManifestPublicKey(), fileSystem, log);
  };
}

int Main(const std::vector<std::string>& arguments, Vorn::Platform::ITextWriter& output) {
  auto reporter = std::make_shared<JsonLineReporter>(output);

  std::optional<LauncherCommand> parsed;
  try {
    parsed = LauncherArguments::Parse(arguments);
  } catch (const Vorn::Platform::ArgumentException& e) {
    ReportQuietly(
        *reporter,
        LauncherEvent{.Event = "error", .Code = "invalid-arguments", .Message = e.Message()});
    // No services, log or lease exist yet at this point.
    return 2;
  } catch (const Vorn::Platform::Exception& e) {
    // The executable's own path could not be told for a start without arguments.
    ReportQuietly(
        *reporter,
        LauncherEvent{.Event = "error", .Code = std::string(e.Code()), .Message = e.Message()});
    return 1;
  }

  // Starts from the constructor's defaults; the steps below fill in the rest, and the reporter is
  // set first so it is in place whatever fails later.
  auto services = std::make_shared<LauncherServices>();
  services->Reporter = reporter;
  try {
    // The log path is derived first, so an unusable "replace-launcher" target fails before any
    // other service is built.
    const std::string logRoot = LogRoot(*parsed);
    services->Log = std::make_shared<FileLauncherLog>(UpdateArea::Path(logRoot, "launcher.log"));
    const auto executable = Vorn::Platform::ExecutablePath();
    if (!executable)
      throw InvalidOperationException("The launcher executable path is unavailable.");
    services->LauncherPath = *executable;
    services->ProcessId = Vorn::Platform::CurrentProcessId();
    services->FileSystem = std::make_shared<PhysicalLauncherFileSystem>();
    services->ProcessRunner = std::make_shared<SystemProcessRunner>();
    // Shares the same file-system instance as the rest of the run.
    services->HealthSupervisor = std::make_shared<HealthSupervisor>(
        services->FileSystem, std::make_shared<SystemLauncherClock>());
    // One client for the whole run; only the update session uses it.
    Vorn::Platform::HttpClientSettings http;
    http.Timeout = std::chrono::minutes(30);
    http.ExtraCertificateAuthorities = UpdateDefaults::UpdateServerAuthorities();
    // "replace-launcher" holds no lease, so its writes leave other writers' temporaries alone.
    services->SessionStateWriter = std::make_shared<UpdateSessionStateWriter>(
        services->FileSystem, services->Log,
        std::holds_alternative<ReplaceLauncherArguments>(*parsed)
            ? UpdateSessionStateWriter::Leftovers::Kept
            : UpdateSessionStateWriter::Leftovers::RemovedBeforeEachWrite);
    // Built last because the lambda copies the client, file-system and log pointers now; replacing
    // those services afterwards would not reach the sessions it creates.
    services->UpdateSessionFactory = CreateUpdateSessionFactory(
        Vorn::Platform::CreateHttpClient(http), services->FileSystem, services->Log);
  } catch (const Vorn::Platform::Exception& e) {
    ReportQuietly(
        *reporter,
        LauncherEvent{.Event = "error", .Code = std::string(e.Code()), .Message = e.Message()});
    return 1;
  }

  LauncherApplication application(services);
  // With CancellationToken::None, nothing cancels the command.
  const int exitCode = application.RunAsync(*parsed, Vorn::Platform::CancellationToken::None());
  // Events are flushed before exit; a flush failure is ignored so it cannot change the command's
  // exit code.
  try {
    output.Flush();
  } catch (...) {
  }
  return exitCode;
}

// Events go to standard output; the writer lives only for this call, and the other overload
// flushes it before returning.
int Main(const std::vector<std::string>& arguments) {
  Vorn::Platform::StandardOutputWriter output;
  return Main(arguments, output);
}

}  // namespace Vorn::Launcher::Program
