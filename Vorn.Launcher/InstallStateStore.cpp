/*
 * Reads and writes install-state.json in the update area, which records the product version, each
 * component's version and the installed files. Parse binds the JSON leniently into a document
 * whose members may each be absent. Read then requires all of them and turns the document into an
 * InstallState; when the file does not exist, Read builds the state from the current component map
 * instead. Write removes leftover temporaries of the file, then replaces it atomically with the
 * output of Serialize.
 */
#include "Vorn.Launcher/InstallStateStore.h"

#include "Vorn.Launcher/LauncherJson.h"
#include "Vorn.Launcher/LauncherTemporaries.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

using Vorn::Update::Core::ComponentMap;
using Vorn::Update::Core::IgnoreCaseMap;
using Vorn::Update::Core::InstalledFile;
using Vorn::Update::Core::InstallState;

namespace {

// Missing string members become empty strings. A time member that is present must be a parseable
// ISO 8601 string, or the whole read fails with a JsonException that names its path.
InstalledFileDocument ReadFile(const Json::ObjectReader& file) {
  InstalledFileDocument document;
  document.Path = file.String("path").value_or("");
  document.Component = file.String("component").value_or("");
  document.Size = file.Int64("size");
  document.Sha256 = file.String("sha256").value_or("");
  if (const auto time = file.Member("lastWriteTimeUtc")) {
    const auto text = time->String();
    const auto parsed = text ? Platform::ParseIso8601(*text) : std::nullopt;
    if (!parsed) {
      throw Platform::JsonException("The JSON value at '" + time->Path() +
                                    "' is not a date and time.");
    }
    document.LastWriteTimeUtc = *parsed;
  } else {
    // A missing time reads as the earliest one there is: 0001-01-01T00:00:00.
    document.LastWriteTimeUtc = Platform::EarliestUtcTime();
  }
  return document;
}

}  // namespace

InstallStateStore::InstallStateStore(std::string_view installRoot,
                                     std::shared_ptr<ILauncherFileSystem> fileSystem,
                                     std::shared_ptr<ILauncherLog> log)
    : fileSystem_(std::move(fileSystem)),
      log_(std::move(log)),
      path_(UpdateArea::Path(installRoot, "install-state.json")) {}

std::optional<InstallStateDocument> InstallStateStore::Parse(std::span<const std::uint8_t> bytes) {
  const auto parsed = Json::JsonDocument::Parse(bytes);
  const Json::ValueReader root(parsed.Root(), Json::BindingRules::Lenient());
  // A root that is not an object gives no document, which Read reports as an empty install state.
  const auto object = root.Object({"productVersion", "components", "files"});
  if (!object) return std::nullopt;
  InstallStateDocument document;
  document.ProductVersion = object->String("productVersion");
  if (const auto components = object->StringMap("components")) {
    document.Components.emplace();
    for (const auto& [name, version] : *components) {
      // A version given as null could never be compared or written back as a version.
      if (!version) throw InvalidDataException("The install state is invalid.");
      document.Components->emplace_back(name, *version);
    }
  }
  if (const auto files = object->Array("files")) {
    document.Files.emplace();
    for (const auto& file : *files) {
      const auto entry = file.Object({"path", "component", "size", "sha256", "lastWriteTimeUtc"});
      // An element that is not an object is kept as an empty slot rather than dropped, so Read
      // rejects the whole state because of it.
      document.Files->push_back(entry ? std::optional(ReadFile(*entry)) : std::nullopt);
    }
  }
  return document;
}

InstallState InstallStateStore::Read(std::string_view productVersion,
                                     const ComponentMap& current) const {
  // With no file yet, the state takes the caller's product version and the versions from the
  // current component map, and lists no files.
  if (!fileSystem_->FileExists(path_)) {
    return InstallState{std::string(productVersion), CurrentVersions(current), {}};
  }
  const auto document = Parse(fileSystem_->ReadAllBytes(path_));
  if (!document) throw InvalidDataException("The install state is empty.");
  // All three members must be present and the version must not be blank. For example, a document
  // without "files" is invalid, while an empty "files" array is accepted.
  if (!document->ProductVersion || Platform::Text::IsNullOrWhiteSpace(*document->ProductVersion) ||
      !document->Components || !document->Files) {
    throw InvalidDataException("The install state is invalid.");
  }
  InstallState state{*document->ProductVersion, {}, {}};
  for (const auto& [name, version] : *document->Components) state.Components.Add(name, version);
  for (const auto& file : *document->Files) {
    if (!file) throw InvalidDataException("The install state is invalid.");
    state.Files.push_back(*file);
  }
  return state;
}

void InstallStateStore::Write(const InstallState& state) const {
  // Leftover temporaries of this file are removed before the atomic write replaces it.
  LauncherTemporaries::RemoveLeftovers(path_, *fileSystem_, log_.get());
  fileSystem_->WriteAllBytesAtomic(path_, Serialize(state));
}

IgnoreCaseMap<std::string> InstallStateStore::CurrentVersions(const ComponentMap& map) {
  IgnoreCaseMap<std::string> versions;
  // For example, name "app" with root "app/1.2" gives "1.2"; a root no longer than the name gives
  // an empty version.
  for (const auto& [name, root] : map.Components) {
    // A pointer document guarantees root = name + "/" + version.
    versions.Set(name, root.size() > name.size() ? root.substr(name.size() + 1) : "");
  }
  return versions;
}

std::vector<std::uint8_t> InstallStateStore::Serialize(const InstallState& state) {
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Member("ProductVersion", state.ProductVersion);
    // The state's map already refuses names equal without regard to case.
    writer.StringMapMember("Components", state.Components);
    writer.ObjectArrayMember("Files", state.Files, [&](const InstalledFile& file) {
      writer.Member("Path", file.Path);
      writer.Member("Component", file.Component);
      writer.Member("Size", file.Size);
      writer.Member("Sha256", file.Sha256);
      writer.Member("LastWriteTimeUtc", Platform::FormatUtcZ(file.LastWriteTimeUtc));
    });
  });
}

}  // namespace Vorn::Launcher
