#include "Vorn.Update.Core/Transaction/ComponentPointerStore.h"

#include <optional>

#include "Vorn.Platform/Json/JsonWriter.h"
#include "Vorn.Update.Core/Common/PlatformNames.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/PathConfinement.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/ComponentMapJson.h"

namespace Vorn::Update::Core {

namespace {

constexpr std::string_view CurrentFileName = "current.json";
constexpr std::string_view PreviousFileName = "previous.json";

const FileSystem::AtomicWriteOptions& PointerWriteOptions() {
  static const FileSystem::AtomicWriteOptions options = [] {
    FileSystem::AtomicWriteOptions built;
    built.NoDirectoryMessage = "The pointer path is invalid.";
    built.NoDirectoryKind = FileSystem::InvalidPathKind::InvalidData;
    built.CreateMissingDirectory = true;
    return built;
  }();
  return options;
}

void ValidateInstallRoot(const std::string& storeRoot, std::string_view documentRoot) {
  // Exact: on a case-sensitive file system a root differing in case is another tree. An
  // empty root or one holding NUL names no directory, so not this one either: the path
  // rules would call it an argument error, and the document is what is wrong.
  if (documentRoot.empty() || documentRoot.find('\0') != std::string_view::npos ||
      FileSystem::GetFullPath(documentRoot) != storeRoot) {
    throw InvalidDataException("The component pointer belongs to another install root.");
  }
}

// One entry, as a document may hold it: a root may still be null here.
void ValidateEntry(const std::string& storeRoot, std::string_view name,
                   std::optional<std::string_view> root) {
  SafeUpdatePath::ValidateManifestPath(name);
  const ComponentRoot parsed =
      ComponentRoot::Parse(name, root, "The component pointer has invalid ownership.");
  SafeUpdatePath::ResolveComponentFile(storeRoot, parsed.Text(),
                                       SafeUpdatePath::NameOf(SafeUpdatePath::ProbeLeaf::Pointer));
}

}  // namespace

ComponentPointerStore::ComponentPointerStore(std::string_view installRoot)
    : installRoot_(PathConfinement::FullInstallRoot(installRoot)) {
  currentPath_ = FileSystem::CombinePath(installRoot_, CurrentFileName);
  previousPath_ = FileSystem::CombinePath(installRoot_, PreviousFileName);
}

ComponentMap ComponentPointerStore::Read(std::string_view path) const {
  const std::vector<std::uint8_t> bytes = FileSystem::ReadAllBytes(path);

  std::optional<ComponentMapJson::DocumentMap> document;
  try {
    const auto parsed = Json::JsonDocument::Parse(bytes);
    // Every member is bound before anything is judged incomplete: a wrong type anywhere
    // makes the document invalid, not incomplete.
    document =
        ComponentMapJson::Read(Json::ValueReader(parsed.Root(), Json::BindingRules::Lenient()));
  } catch (const Platform::JsonException&) {
    throw InvalidDataException("The component pointer is invalid.", std::current_exception());
  }
  if (!document || !document->IsComplete()) {
    throw InvalidDataException("The component pointer is incomplete.");
  }

  // The binder has already kept a repeated name in its first place with its last value.
  ValidateInstallRoot(installRoot_, *document->InstallRoot);
  ComponentMap map{*document->InstallRoot, ComponentDictionary(KeyComparison::Ordinal)};
  for (const auto& [name, root] : *document->Components) {
    ValidateEntry(installRoot_, name, root);
    map.Components.Set(name, *root);
  }
  return map;
}

void ComponentPointerStore::Activate(const ComponentMap& map) const {
  Validate(map);
  FileSystem::CreateDirectories(installRoot_);
  const auto current = FileSystem::QueryAttributes(currentPath_);
  if (current.Status == FileSystem::AttributeStatus::Found && !current.Attributes.IsDirectory()) {
    // Rewritten in the pointer form, not copied: only a document that validates is kept.
    AtomicWrite(previousPath_, Serialize(Read(currentPath_)));
  }
  AtomicWrite(currentPath_, Serialize(map));
}

void ComponentPointerStore::Rollback() const {
  AtomicWrite(currentPath_, Serialize(Read(previousPath_)));
}

bool ComponentPointerStore::MapsEqual(const ComponentMap& left, const ComponentMap& right) {
  if (FileSystem::GetFullPath(left.InstallRoot) != FileSystem::GetFullPath(right.InstallRoot)) {
    return false;
  }
  if (left.Components.size() != right.Components.size()) return false;
  for (const auto& [name, root] : left.Components) {
    const std::string* other = right.Components.Find(name);
    if (other == nullptr || *other != root) return false;
  }
  return true;
}

void ComponentPointerStore::Validate(const ComponentMap& map) const {
  ValidateInstallRoot(installRoot_, map.InstallRoot);
  for (const auto& [name, root] : map.Components) ValidateEntry(installRoot_, name, root);
}

std::vector<std::uint8_t> ComponentPointerStore::Serialize(const ComponentMap& map) {
  Json::JsonWriter writer(ComponentMapJson::IndentedWriterOptions());
  ComponentMapJson::Write(writer, map);
  const std::string& output = writer.Output();
  return {output.begin(), output.end()};
}

void ComponentPointerStore::AtomicWrite(std::string_view path,
                                        const std::vector<std::uint8_t>& bytes) {
  FileSystem::WriteAllBytesAtomic(path, bytes, PointerWriteOptions());
}

bool ComponentPointerStore::IsTemporaryFileName(std::string_view name) {
  const auto stem = FileSystem::TemporaryFileStem(name, PointerWriteOptions().TemporaryName.Suffix);
  return stem && (*stem == CurrentFileName || *stem == PreviousFileName);
}

}  // namespace Vorn::Update::Core
