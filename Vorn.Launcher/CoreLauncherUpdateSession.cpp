/*
 * Drives one update run for the launcher. PrepareAsync fetches, verifies and gates the manifest,
 * then scans and plans, keeping the manifest, plan, transaction and prepared update in members
 * that later calls need. Activate, Commit, Rollback and FinalizeInstallStateAsync throw
 * InvalidOperationException when the member they depend on was never set. GetLauncherReplacement
 * instead returns absent, so PrepareAsync must run first. ComponentProgress wraps the caller's
 * progress sink for the transaction's prepare step. The static helpers parse the minimum launcher
 * version, the application's user-data schema file and the shape of a launcher component.
 */
#include "Vorn.Launcher/CoreLauncherUpdateSession.h"

#include <array>

#include "Vorn.Launcher/LiveProcessPaths.h"
#include "Vorn.Launcher/ManifestPairFetch.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/ProductVersionPolicy.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Maintenance/InstalledComponentMaintenance.h"
#include "Vorn.Update.Core/Manifest/ManifestReader.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Paths/UpdateLayout.h"
#include "Vorn.Update.Core/Planning/DataCompatibilityPlanner.h"
#include "Vorn.Update.Core/Planning/InstallScanner.h"
#include "Vorn.Update.Core/Planning/UpdatePlanner.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

namespace Vorn::Launcher {

namespace Core = Vorn::Update::Core;
using Vorn::Platform::CancellationToken;
using Vorn::Platform::Text::ToDecimal;

namespace {

// The launcher's component name, used both for the planned component and as the key in the active
// map.
constexpr std::string_view LauncherComponent = "launcher";
constexpr std::string_view RejectionCause = "health-supervision-failed";
// This launcher's own four-part version.
constexpr std::array<std::int32_t, 4> LauncherVersion = {1, 0, 0, 0};

// Each call reads the pointer afresh, so a caller sees the map as it stands at that step, such as
// the committed map in FinalizeInstallStateAsync.
Core::ComponentMap ReadCurrentMap(std::string_view installRoot) {
  const Core::ComponentPointerStore pointers(installRoot);
  return pointers.Read(pointers.CurrentPath());
}

// A non-object value or a missing schemaVersion fails. For example, {"schemaVersion":3} gives
// version 3 with no migrations, while {"migrations":[]} alone fails. When migrations is present,
// it must be an array whose elements are all strings.
Core::UserDataSchemaEntry ReadSchemaEntry(const Json::JsonNode& value) {
  const Json::JsonNode* version = value.IsObject() ? value.Find("schemaVersion") : nullptr;
  const auto schemaVersion = version ? version->TryGetInt32() : std::nullopt;
  if (!schemaVersion) throw InvalidDataException("The user-data schema entry is invalid.");
  Core::UserDataSchemaEntry entry{*schemaVersion, {}};
  if (const Json::JsonNode* migrations = value.Find("migrations")) {
    if (!migrations->IsArray())
      throw InvalidDataException("The user-data migration state is invalid.");
    for (const auto& id : migrations->Elements()) {
      if (!id.IsString()) throw InvalidDataException("The user-data migration ID is invalid.");
      entry.Migrations.push_back(id.GetString());
    }
  }
  return entry;
}

}  // namespace

// Only a reference to inner is kept, so the inner sink must outlive this object. The lookup is
// built from every file of every planned component, and a path appearing twice fails even when
// both entries belong to the same component.
CoreLauncherUpdateSession::ComponentProgress::ComponentProgress(
    Core::IProgressSink<Core::UpdateProgress>& inner, const Core::UpdatePlan& plan)
    : inner_(inner), productVersion_(plan.ProductVersion) {
  for (const auto& component : plan.Components) {
    for (const auto& file : component.Files) {
      if (!components_.emplace(file.Path, component.Name).second) {
        Platform::ThrowDuplicateKey(file.Path);
      }
    }
  }
}

void CoreLauncherUpdateSession::ComponentProgress::Report(const Core::UpdateProgress& value) {
  // In this phase Path already holds a component name rather than a release file path. It is
  // therefore passed through with only the version replaced instead of being looked up.
  if (value.Phase == "assembling") {
    // The engine already names the component in this phase.
    Core::UpdateProgress copy = value;
    copy.Version = productVersion_;
    inner_.Report(copy);
    return;
  }
  const auto found = components_.find(value.Path);
  inner_.Report(Core::UpdateProgress{
      .Phase = value.Phase,
      .Path = found == components_.end() ? std::string("unknown") : found->second,
      .BytesCompleted = value.BytesCompleted,
      .BytesTotal = value.BytesTotal,
      .Version = productVersion_,
  });
}

// arguments_ is declared before both stores, so arguments_.InstallRoot is already initialized when
// they are built. For the same reason, log reaches the install-state store before log_ is moved
// from it.
CoreLauncherUpdateSession::CoreLauncherUpdateSession(
    UpdateArguments arguments, std::shared_ptr<Platform::IHttpClient> httpClient,
    std::string baseAddress, std::vector<std::uint8_t> publicKey,
    std::shared_ptr<ILauncherFileSystem> fileSystem, std::shared_ptr<ILauncherLog> log)
    : arguments_(std::move(arguments)),
      httpClient_(std::move(httpClient)),
      baseAddress_(std::move(baseAddress)),
      publicKey_(std::move(publicKey)),
      installStateStore_(arguments_.InstallRoot, fileSystem, log),
      rejectedVersionStore_(arguments_.InstallRoot, fileSystem),
      log_(std::move(log)) {}

UpdateCheck CoreLauncherUpdateSession::PrepareAsync(
    Core::IProgressSink<Core::UpdateProgress>& progress, Core::IProgressSink<std::string>& status,
    const CancellationToken& cancellation) {
  // The status is reported before the fetch, since fetching and verifying the pair is the first
  // step.
  status.Report("verifying-signature");
  const ManifestPair pair = ManifestPairFetch::FetchAsync(*httpClient_, baseAddress_, cancellation);
  // The manifest is read with its signature and the built-in public key, and is kept for
  // FinalizeInstallStateAsync.
  manifest_ = Core::ManifestReader::ReadVerified(pair.Manifest, pair.Signature, publicKey_);
  const Core::ReleaseManifest& manifest = *manifest_;
  if (manifest.Channel != "stable") {
    throw InvalidDataException("The signed update manifest is not for the stable channel.");
  }
  EnsureLauncherCompatibility(manifest.MinimumLauncherVersion);
  // Log writes here are not guarded: a log that cannot be written fails the check.
  log_->Write("manifest", "version=" + manifest.ProductVersion +
                              ";components=" + ToDecimal(std::int64_t(manifest.Components.size())));

  // A version that failed before is refused before anything of the installation is read.
  if (rejectedVersionStore_.Read().Contains(manifest.ProductVersion)) {
    // Both the Rejected and UpToDate results carry zero bytes and no transaction ID.
    return UpdateCheck{UpdateCheckState::Rejected, manifest.ProductVersion, 0, std::nullopt};
  }

  const Core::ComponentMap current = ReadCurrentMap(arguments_.InstallRoot);
  const Core::InstallState recorded = installStateStore_.Read(arguments_.CurrentVersion, current);
  // Neither the caller's current version nor the recorded version may be newer than the release,
  // so a release cannot take the installation back.
  ProductVersionPolicy::EnsureCurrentOrNewer(manifest.ProductVersion, arguments_.CurrentVersion);
  ProductVersionPolicy::EnsureCurrentOrNewer(manifest.ProductVersion, recorded.ProductVersion);
  // The scan checks the current map's files against the recorded state, and the plan is built from
  // this verified result rather than the record.
  const Core::InstallState local =
      Core::InstallScanner::VerifyAsync(current, recorded, cancellation);
  // Only a gate: it throws when the release cannot take a recorded schema.
  Core::DataCompatibilityPlanner::Create(manifest, ReadUserDataSchemas(arguments_.UserData));
  plan_ = Core::UpdatePlanner::Create(manifest, local);
  for (const auto& component : plan_->Components) {
    log_->Write("component", "version=" + component.Version + ";component=" + component.Name);
  }

  // When there is nothing to download, the verified state is rewritten under the manifest's
  // product version. No transaction is created, so prepared_ stays empty.
  if (plan_->Components.empty()) {
    log_->Write("downloads", "count=0;bytes=0");
    installStateStore_.Write(
        Core::InstallState{manifest.ProductVersion, local.Components, local.Files});
    return UpdateCheck{UpdateCheckState::UpToDate, manifest.ProductVersion, 0, std::nullopt};
  }

  // A transaction exists only when the plan has components. A later Activate, Commit or Rollback
  // therefore throws after an up-to-date or rejected check.
  transaction_ = std::make_unique<Core::UpdateTransaction>(
      Core::UpdateLayout(arguments_.InstallRoot, arguments_.UserData), httpClient_);
  // componentProgress lives only for this call and is handed to the prepare step alone.
  ComponentProgress componentProgress(progress, *plan_);
  prepared_ = transaction_->PrepareAsync(&*plan_, baseAddress_, &componentProgress, cancellation);
  log_->Write("downloads", "count=" + ToDecimal(prepared_->DownloadCount()) +
                               ";bytes=" + ToDecimal(prepared_->DownloadBytes()));
  return UpdateCheck{UpdateCheckState::Available, manifest.ProductVersion,
                     prepared_->DownloadBytes(), prepared_->TransactionId()};
}

void CoreLauncherUpdateSession::Activate() {
  // Both members must be set. prepared_ is set only by the Available path of PrepareAsync.
  if (!transaction_) throw InvalidOperationException("No update transaction was prepared.");
  if (!prepared_) throw InvalidOperationException("No update was prepared.");
  transaction_->Activate(prepared_);
}

void CoreLauncherUpdateSession::Commit() {
  // Commit and Rollback need only the transaction, not the prepared update.
  if (!transaction_) throw InvalidOperationException("No update transaction was prepared.");
  transaction_->Commit();
}

void CoreLauncherUpdateSession::Rollback() {
  if (!transaction_) throw InvalidOperationException("No update transaction was prepared.");
  transaction_->Rollback();
}

void CoreLauncherUpdateSession::FinalizeInstallStateAsync(const CancellationToken& cancellation) {
  if (!manifest_) throw InvalidOperationException("No update manifest was prepared.");
  // The committed map is re-read and scanned, so the written state reflects the files on disk
  // under the new product version. Pruning runs after that write, against the paths captured from
  // running processes.
  const Core::ComponentMap committed = ReadCurrentMap(arguments_.InstallRoot);
  const Core::InstallState recorded = installStateStore_.Read(arguments_.CurrentVersion, committed);
  const Core::InstallState scanned =
      Core::InstallScanner::VerifyAsync(committed, recorded, cancellation);
  installStateStore_.Write(
      Core::InstallState{manifest_->ProductVersion, scanned.Components, scanned.Files});
  Core::InstalledComponentMaintenance::PruneObsolete(arguments_.InstallRoot,
                                                     LiveProcessPaths::Capture());
}

void CoreLauncherUpdateSession::Reject(std::string_view productVersion) {
  // The rejection is stored before it is logged, so a failing store write leaves no log entry.
  rejectedVersionStore_.Add(productVersion, RejectionCause);
  log_->Write("rejected",
              "version=" + std::string(productVersion) + ";cause=" + std::string(RejectionCause));
}

std::optional<LauncherReplacementPlan> CoreLauncherUpdateSession::GetLauncherReplacement(
    std::string_view currentLauncherPath) {
  // Absent before any prepare, and also after an up-to-date check, where plan_ is set but
  // prepared_ is not.
  if (!plan_ || !prepared_) return std::nullopt;
  const Core::PlannedComponent* launcher = nullptr;
  for (const auto& component : plan_->Components) {
    if (component.Name == LauncherComponent) {
      launcher = &component;
      break;
    }
  }
  if (launcher == nullptr) return std::nullopt;
  // The component's shape is validated before the active map is read, so a malformed launcher
  // component fails even when activation never happened.
  const Core::ReleaseFile executable = ValidateLauncherReplacementComponent(launcher);

  // After activation "current.json" names the new launcher version.
  const Core::ComponentMap active = ReadCurrentMap(arguments_.InstallRoot);
  const std::string* activeRoot = active.Components.Find(LauncherComponent);
  if (activeRoot == nullptr) {
    throw InvalidDataException("The active component map has no launcher component.");
  }
  // Active root "launcher/1.2.0" and path "launcher/1.2.0/Vorn.Launcher.exe" leave
  // "Vorn.Launcher.exe" to resolve. The trailing '/' keeps root "launcher/1.2" from matching
  // "launcher/1.20/...".
  const std::string prefix = *activeRoot + "/";
  if (!executable.Path.starts_with(prefix)) {
    throw InvalidDataException("The signed launcher entry point has invalid component ownership.");
  }
  return LauncherReplacementPlan{
      .Source = Core::SafeUpdatePath::ResolveComponentFile(arguments_.InstallRoot, *activeRoot,
                                                           executable.Path.substr(prefix.size())),
      .Target = FileSystem::GetFullPath(currentLauncherPath),
      .TransactionId = prepared_->TransactionId(),
      .Sha256 = executable.Sha256,
  };
}

void CoreLauncherUpdateSession::EnsureLauncherCompatibility(
    std::string_view minimumLauncherVersion) {
  const std::string_view version =
      minimumLauncherVersion.substr(0, minimumLauncherVersion.find('-'));
  const auto parts = Platform::Text::Split(version, '.');
  // Parts the minimum leaves out count lower than any number.
  std::array<std::int32_t, 4> minimum = {-1, -1, -1, -1};
  // A single part such as "1", or five parts, is refused before any number is parsed.
  if (parts.size() < 2 || parts.size() > 4) {
    throw InvalidDataException("The signed manifest minimum launcher version is invalid.");
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = Platform::Text::TryParseInt32(parts[i]);
    if (!number || *number < 0) {
      throw InvalidDataException("The signed manifest minimum launcher version is invalid.");
    }
    minimum[i] = *number;
  }
  if (LauncherVersion < minimum) {
    throw InvalidDataException("This launcher is too old for the signed update manifest.");
  }
}

Core::UserDataSchemaState CoreLauncherUpdateSession::ReadUserDataSchemas(
    std::string_view userDataRoot) {
  const std::string path =
      FileSystem::CombinePath(FileSystem::GetFullPath(userDataRoot), "user-data-schema.json");
  // Anything at the path is read, and the read refuses whatever is not a regular file: a
  // link or a directory must not switch the schema gate off.
  const auto query = FileSystem::QueryAttributes(path);
  // Only a missing file or a missing parent directory counts as no document. Every other status
  // goes on to ReadAllBytes.
  if (query.Status == FileSystem::AttributeStatus::FileMissing ||
      query.Status == FileSystem::AttributeStatus::DirectoryMissing) {
    return {};
  }
  const std::vector<std::uint8_t> bytes = FileSystem::ReadAllBytes(path);
  std::optional<Json::JsonDocument> document;
  try {
    document.emplace(Json::JsonDocument::Parse(bytes));
  } catch (const Platform::JsonException&) {
    // The JSON failure is kept as the nested exception under the schema error.
    throw InvalidDataException("The user-data schema state is invalid.", std::current_exception());
  }
  const Json::JsonNode& root = document->Root();
  const Json::JsonNode* files = root.IsObject() ? root.Find("files") : nullptr;
  // A root object without "files" is taken as the file map itself, so {"files":{"a.db":{...}}} and
  // {"a.db":{...}} give the same state. A root that is not an object fails the check below.
  const Json::JsonNode& fileMap = files != nullptr ? *files : root;
  if (!fileMap.IsObject()) throw InvalidDataException("The user-data schema state is invalid.");
  Core::UserDataSchemaState state;
  for (const auto& member : fileMap.Members()) {
    // Entries are added in document order, and a repeated name throws from Add.
    state.Files.Add(member.name, ReadSchemaEntry(member.value));
  }
  return state;
}

Core::ReleaseFile CoreLauncherUpdateSession::ValidateLauncherReplacementComponent(
    const Core::PlannedComponent* launcher) {
  if (launcher == nullptr) {
    throw Platform::ArgumentNullException("Value cannot be null.", "launcher");
  }
  const std::string root = std::string(LauncherComponent) + "/" + launcher->Version + "/";
  const std::string descriptorPath = root + ".vorn-component.json";
  const std::string executablePath = root + "Vorn.Launcher.exe";
  // Each expected path is counted rather than matched once, so a repeated descriptor or executable
  // is caught. Any third path clears valid.
  int descriptors = 0;
  const Core::ReleaseFile* executable = nullptr;
  int executables = 0;
  // Requiring exactly two files together with one of each excludes both extra files and
  // duplicates.
  bool valid = launcher->Name == LauncherComponent && launcher->Files.size() == 2;
  for (const auto& file : launcher->Files) {
    if (file.Component != LauncherComponent) valid = false;
    if (file.Path == descriptorPath) {
      ++descriptors;
    } else if (file.Path == executablePath) {
      ++executables;
      executable = &file;
    } else {
      valid = false;
    }
  }
  if (!valid || descriptors != 1 || executables != 1) {
    throw InvalidDataException(
        "The signed launcher component must hold exactly its descriptor and one launcher "
        "executable.");
  }
  // executable is non-null here because executables is 1, and the returned value is a copy
  // independent of the plan.
  return *executable;
}

}  // namespace Vorn::Launcher
