/*
 * Keeps one JSON marker per interrupted update transaction in the install root's update area, and
 * drives the cold-start recovery that consumes it. Write serialises a document and replaces the
 * marker atomically through the injected file system; Delete removes it; HasPending looks only at
 * file names. RecoverColdStart lists the markers and requires exactly one. It rejects a link,
 * parses the marker and checks it against its own file name, and gives up while a process still
 * runs from a current component directory. Otherwise it calls `recover`, settles the launcher
 * hand-off and deletes the marker last, so any failure before that leaves the marker for the next
 * launch.
 */
#include "Vorn.Launcher/RecoveryRequiredStore.h"

#include "Vorn.Launcher/DirectoryListing.h"
#include "Vorn.Launcher/LauncherArguments.h"
#include "Vorn.Launcher/LauncherJson.h"
#include "Vorn.Launcher/LauncherReplacement.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Maintenance/RunningExecutableMatch.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

namespace Vorn::Launcher::RecoveryRequiredStore {

namespace RunningExecutableMatch = Vorn::Update::Core::RunningExecutableMatch;

namespace {

// Used both to select marker files when listing and to strip the stem from a marker's name, so
// "abc.json" gives the stem "abc".
constexpr std::string_view kSuffix = ".json";

// The attribute query runs on the full path, and the throw comes before any read, so the contents
// of a link are never parsed as a marker.
void RejectReparsePoint(std::string_view path) {
  if (FileSystem::GetAttributes(FileSystem::GetFullPath(path)).IsReparsePoint()) {
    throw InvalidDataException("Update recovery markers cannot be reparse points.");
  }
}

// An absent value and a whitespace-only one count alike, so a product version of "  " fails the
// check in RecoverColdStart.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

}  // namespace

std::string GetDirectory(std::string_view installRoot) {
  return UpdateArea::Path(installRoot, "recovery-required");
}

std::string GetMarkerPath(std::string_view installRoot, const TransactionId& transactionId) {
  return FileSystem::CombinePath(GetDirectory(installRoot),
                                 transactionId.Text() + std::string(kSuffix));
}

// Only names are checked here. A missing directory gives no listing and counts as nothing pending,
// just like an empty one.
bool HasPending(std::string_view installRoot) {
  const auto markers = DirectoryListing::FilesEndingWith(GetDirectory(installRoot), kSuffix);
  return markers && !markers->empty();
}

// "Causes" is written only when present, so an absent list stays absent after a round trip through
// Parse, while Write always supplies one.
std::vector<std::uint8_t> Serialize(const RecoveryRequiredDocument& document) {
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Member("TransactionId", document.TransactionId);
    writer.Member("ProductVersion", document.ProductVersion);
    writer.Member("UserDataRoot", document.UserDataRoot);
    if (document.Causes) {
      writer.Name("Causes");
      writer.BeginArray();
      for (const auto& cause : *document.Causes) writer.String(cause);
      writer.EndArray();
    }
  });
}

// Members missing from the object stay nullopt rather than failing here; RecoverColdStart decides
// which absences are fatal.
RecoveryRequiredDocument Parse(std::span<const std::uint8_t> bytes) {
  const auto parsed = Json::JsonDocument::Parse(bytes);
  const Json::ValueReader root(parsed.Root(), Json::BindingRules::Lenient());
  const auto object = root.Object({"transactionId", "productVersion", "userDataRoot", "causes"});
  if (!object) throw InvalidDataException("The update recovery marker is empty.");
  RecoveryRequiredDocument document{
      .TransactionId = object->String("transactionId"),
      .ProductVersion = object->String("productVersion"),
      .UserDataRoot = object->String("userDataRoot"),
      .Causes = std::nullopt,
  };
  // A missing or null "causes" leaves Causes absent, which RecoverColdStart rejects, while an
  // empty array gives an empty list, which it accepts.
  if (const auto causes = object->StringArray("causes")) {
    document.Causes.emplace();
    // A null element carries no cause; it is kept in its place as an empty one.
    for (const auto& cause : *causes) document.Causes->push_back(cause.value_or(std::string()));
  }
  return document;
}

// The user-data root is made full at write time, so a relative argument is fixed against the
// working directory then and not during a later recovery.
void Write(std::string_view installRoot, std::string_view userDataRoot,
           const TransactionId& transactionId, std::string_view productVersion,
           const std::vector<std::string>& causes, ILauncherFileSystem& fileSystem) {
  const std::string path = GetMarkerPath(installRoot, transactionId);
  const RecoveryRequiredDocument document{
      .TransactionId = transactionId.Text(),
      .ProductVersion = std::string(productVersion),
      .UserDataRoot = FileSystem::GetFullPath(userDataRoot),
      .Causes = causes,
  };
  // An existing marker for the same transaction is replaced as a whole, never merged.
  fileSystem.WriteAllBytesAtomic(path, Serialize(document));
}

void Delete(std::string_view installRoot, const TransactionId& transactionId,
            ILauncherFileSystem& fileSystem) {
  fileSystem.DeleteFile(GetMarkerPath(installRoot, transactionId));
}

ColdRecoveryResult RecoverColdStart(std::string_view installRoot,
                                    const LiveProcessPathSet& liveProcessPaths,
                                    ILauncherFileSystem& fileSystem,
                                    const RecoverCallback& recover) {
  // Checked before any file is touched, so a missing callback cannot leave half-done work.
  if (!recover) throw Vorn::Platform::ArgumentNullException("Value cannot be null.", "recover");
  // The full root is used for the directory, the process check and the callback alike, so all
  // three see the same location.
  const std::string fullRoot = FileSystem::GetFullPath(installRoot);
  const std::string directory = GetDirectory(fullRoot);
  const auto markers = DirectoryListing::FilesEndingWith(directory, kSuffix);
  if (!markers || markers->empty()) return ColdRecoveryResult::NothingPending;
  // Throws before any marker is read, so none of them is deleted and the choice is left to a
  // person.
  if (markers->size() > 1) {
    throw InvalidDataException("Multiple interrupted updates require manual recovery.");
  }

  const std::string& name = markers->front();
  const std::string path = FileSystem::CombinePath(directory, name);
  RejectReparsePoint(path);
  const RecoveryRequiredDocument document = Parse(fileSystem.ReadAllBytes(path));
  // The listing matched the suffix, so the name is at least as long as it and the subtraction
  // cannot wrap: "abc.json" gives "abc".
  const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
  // Every check runs before `recover`, so an invalid marker throws with nothing changed and the
  // marker kept.
  if (!document.TransactionId || *document.TransactionId != stem ||
      IsBlank(document.ProductVersion) || IsBlank(document.UserDataRoot) || !document.Causes) {
    throw CryptographicException("The update recovery marker is invalid.");
  }
  // The name is read from disk; the id it spells must hold to the rule.
  const TransactionId transactionId =
      LauncherArguments::ValidateTransactionId(*document.TransactionId);

  // Returns without touching the marker, so the next launch tries the recovery again.
  if (HasActiveComponentProcess(fullRoot, liveProcessPaths)) {
    return ColdRecoveryResult::ProcessRunning;
  }
  recover(fullRoot, FileSystem::GetFullPath(*document.UserDataRoot));
  // Only now is it known whether the transaction stood; a launcher handed over to for it
  // and never started is left to the launch's deferred replacement, before the marker that
  // brought us here goes.
  LauncherReplacement::SettleInterruptedHandOff(fullRoot, transactionId, fileSystem);
  // Deleted only after `recover` and the settling both returned; if either throws, the marker
  // stays and the recovery repeats.
  fileSystem.DeleteFile(path);
  return ColdRecoveryResult::Completed;
}

// Reads the current pointer and resolves each component root under the install root; the first
// live path below any of those directories gives true. No components gives false.
bool HasActiveComponentProcess(std::string_view installRoot,
                               const LiveProcessPathSet& liveProcessPaths) {
  const Vorn::Update::Core::ComponentPointerStore store(installRoot);
  const auto current = store.Read(store.CurrentPath());
  // The live paths are normalised once, outside the loop, and reused for every component.
  const auto live = RunningExecutableMatch::Normalize(liveProcessPaths);
  for (const auto& [name, root] : current.Components) {
    const std::string directory = Vorn::Update::Core::SafeUpdatePath::ResolveComponentDirectory(
        installRoot, root, Vorn::Update::Core::SafeUpdatePath::ProbeLeaf::Process);
    if (RunningExecutableMatch::AnyIn(live, directory,
                                      RunningExecutableMatch::Extent::BelowDirectory)) {
      return true;
    }
  }
  return false;
}

}  // namespace Vorn::Launcher::RecoveryRequiredStore
