#pragma once

// The launcher's driver of the update engine for one "update" run. The prepare step holds
// the launcher's update policy, in a fixed order: fetch and verify the signed manifest,
// require the stable channel and a launcher new enough, stop at once for a rejected
// version, refuse a release older than what is installed, scan, refuse user data whose
// schema the release cannot take, plan, and either record that the installation is up to
// date or prepare the new versions in an engine transaction. What the later steps need
// stays in this object; the session itself writes nothing but the launcher's state
// documents and the log.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Launcher/ILauncherFileSystem.h"
#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/ILauncherUpdateSession.h"
#include "Vorn.Launcher/InstallStateStore.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/RejectedVersionStore.h"
#include "Vorn.Platform/Http.h"
#include "Vorn.Update.Core/Assembly/PreparedUpdate.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"
#include "Vorn.Update.Core/Manifest/DataCompatibility.h"
#include "Vorn.Update.Core/Manifest/ReleaseManifest.h"
#include "Vorn.Update.Core/Planning/PlannedComponent.h"
#include "Vorn.Update.Core/Planning/UpdatePlan.h"
#include "Vorn.Update.Core/Transaction/UpdateTransaction.h"

namespace Vorn::Launcher {

class CoreLauncherUpdateSession final : public ILauncherUpdateSession {
 public:
  // Forwards the engine's progress in terms of components: a download's release path
  // becomes its planned component's name ("unknown" for a path outside the plan), and
  // every report carries the plan's product version.
  class ComponentProgress final : public Update::Core::IProgressSink<Update::Core::UpdateProgress> {
   public:
    // A path repeated in the plan is the map's duplicate-key ArgumentException.
    ComponentProgress(Update::Core::IProgressSink<Update::Core::UpdateProgress>& inner,
                      const Update::Core::UpdatePlan& plan);
    void Report(const Update::Core::UpdateProgress& value) override;

   private:
    Update::Core::IProgressSink<Update::Core::UpdateProgress>& inner_;
    std::string productVersion_;
    // Release file path to component name; paths compare exactly.
    std::map<std::string, std::string, std::less<>> components_;
  };

  // Checks nothing and touches no file; builds the two state stores for the install root.
  CoreLauncherUpdateSession(UpdateArguments arguments,
                            std::shared_ptr<Platform::IHttpClient> httpClient,
                            std::string baseAddress, std::vector<std::uint8_t> publicKey,
                            std::shared_ptr<ILauncherFileSystem> fileSystem,
                            std::shared_ptr<ILauncherLog> log);

  UpdateCheck PrepareAsync(Update::Core::IProgressSink<Update::Core::UpdateProgress>& progress,
                           Update::Core::IProgressSink<std::string>& status,
                           const Platform::CancellationToken& cancellation) override;
  void Activate() override;
  void Commit() override;
  // Records the committed installation (a fresh scan under the manifest's product version)
  // and prunes the versions that neither pointer names and no running process uses.
  void FinalizeInstallStateAsync(const Platform::CancellationToken& cancellation) override;
  void Rollback() override;
  // Records the version as rejected for good, always with the cause
  // "health-supervision-failed".
  void Reject(std::string_view productVersion) override;
  // The new launcher executable of an activated release, or absent when the release keeps
  // the installed launcher (or nothing was prepared).
  std::optional<LauncherReplacementPlan> GetLauncherReplacement(
      std::string_view currentLauncherPath) override;

  // This launcher is version 1.0.0.0. A pre-release suffix of the minimum (from its first
  // '-') is ignored; the rest must be two to four non-negative 32-bit parts
  // (InvalidDataException "The signed manifest minimum launcher version is invalid."), and
  // a minimum above this launcher is "This launcher is too old for the signed update
  // manifest.". A missing part counts lower than 0.
  static void EnsureLauncherCompatibility(std::string_view minimumLauncherVersion);

  // The application's "user-data-schema.json" in the user-data root: its "files" object,
  // or the root object itself, mapping file names (compared without regard to case) to
  // entries with an integer "schemaVersion" and optional "migrations" strings. No document
  // is an empty state. Failures are InvalidDataExceptions ("The user-data schema state is
  // invalid.", also for malformed JSON; "... entry is invalid."; "The user-data migration
  // state is invalid."; "The user-data migration ID is invalid."), a repeated file name the
  // map's duplicate-key ArgumentException, and a failing read as it is.
  static Update::Core::UserDataSchemaState ReadUserDataSchemas(std::string_view userDataRoot);

  // The executable of a launcher component in the only form a replacement accepts: exactly
  // the files "launcher/<version>/.vorn-component.json" and
  // "launcher/<version>/Vorn.Launcher.exe", each once, both of component "launcher".
  static Update::Core::ReleaseFile ValidateLauncherReplacementComponent(
      const Update::Core::PlannedComponent* launcher);

 private:
  UpdateArguments arguments_;
  std::shared_ptr<Platform::IHttpClient> httpClient_;
  std::string baseAddress_;
  std::vector<std::uint8_t> publicKey_;
  InstallStateStore installStateStore_;
  RejectedVersionStore rejectedVersionStore_;
  std::shared_ptr<ILauncherLog> log_;

  std::optional<Update::Core::ReleaseManifest> manifest_;
  std::optional<Update::Core::UpdatePlan> plan_;
  std::unique_ptr<Update::Core::UpdateTransaction> transaction_;
  std::shared_ptr<const Update::Core::PreparedUpdate> prepared_;
};

}  // namespace Vorn::Launcher
