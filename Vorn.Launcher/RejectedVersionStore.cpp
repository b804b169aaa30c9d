/*
 * Records product versions whose activation failed in a JSON document in the update area, through
 * an injected file system. RejectedVersionMap keeps versions as an insertion-ordered list of pairs
 * with linear lookup, so the file's order survives a read and a write. Read binds the document's
 * "versions" object into the map, and Add reads, sets one entry and rewrites the whole document
 * atomically.
 */
#include "Vorn.Launcher/RejectedVersionStore.h"

#include <algorithm>

#include "Vorn.Launcher/LauncherJson.h"
#include "Vorn.Launcher/PlatformNames.h"
#include "Vorn.Launcher/UpdateArea.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"

namespace Vorn::Launcher {

// A linear scan: Set("1.0.0",a), Set("2.0.0",b), Set("1.0.0",c) gives [1.0.0:c, 2.0.0:b], with the
// first place kept and the last cause taken.
void RejectedVersionMap::Set(std::string version, std::optional<std::string> cause) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.first == version; });
  if (found != entries_.end()) {
    found->second = std::move(cause);
  } else {
    entries_.emplace_back(std::move(version), std::move(cause));
  }
}

bool RejectedVersionMap::Contains(std::string_view version) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.first == version; });
}

RejectedVersionStore::RejectedVersionStore(std::string_view installRoot,
                                           std::shared_ptr<ILauncherFileSystem> fileSystem)
    : fileSystem_(std::move(fileSystem)),
      path_(UpdateArea::Path(installRoot, "rejected-versions.json")) {}

// A missing file gives an empty map without creating anything; every other failure to read or bind
// propagates.
RejectedVersionMap RejectedVersionStore::Read() const {
  if (!fileSystem_->FileExists(path_)) return {};
  const auto bytes = fileSystem_->ReadAllBytes(path_);
  const auto parsed = Json::JsonDocument::Parse(bytes);
  const auto object =
      Json::ValueReader(parsed.Root(), Json::BindingRules::Lenient()).Object({"versions"});
  if (!object) throw Platform::InvalidDataException("The rejected-version state is empty.");
  RejectedVersionsDocument document;
  // Without a "versions" object, document.Versions stays empty and the check below throws.
  if (const auto versions = object->StringMap("versions")) {
    document.Versions.emplace();
    // The binder keeps a repeated version in its first place with its last cause.
    for (const auto& [version, cause] : *versions) document.Versions->Set(version, cause);
  }
  // The map is copied from the document's, which a missing member leaves null.
  if (!document.Versions)
    throw Platform::ArgumentNullException("Value cannot be null.", "dictionary");
  return *document.Versions;
}

// Reading first means a damaged document throws before any write. The cause given here is always a
// string, so it is stored non-null.
void RejectedVersionStore::Add(std::string_view version, std::string_view cause) const {
  RejectedVersionMap versions = Read();
  versions.Set(std::string(version), std::string(cause));
  fileSystem_->WriteAllBytesAtomic(path_, Serialize(versions));
}

// The version strings are written as names exactly as held, and an absent cause is written as JSON
// null, so Read gives the same map back.
std::vector<std::uint8_t> RejectedVersionStore::Serialize(const RejectedVersionMap& versions) {
  return LauncherJson::WriteDocument([&](Json::JsonWriter& writer) {
    writer.Name("Versions");
    writer.BeginObject();
    for (const auto& [version, cause] : versions.Entries()) {
      writer.RawName(version);
      if (cause) {
        writer.String(*cause);
      } else {
        writer.Null();
      }
    }
    writer.EndObject();
  });
}

}  // namespace Vorn::Launcher
