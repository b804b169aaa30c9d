#include "Vorn.Update.Core/Transaction/UpdateJournal.h"

#include <algorithm>
#include <exception>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Json/JsonWriter.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"
#include "Vorn.Update.Core/Paths/ComponentRoot.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Transaction/ComponentMapJson.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Json = Platform::Json;
using Platform::InvalidDataException;

namespace {

using ComponentMapJson::DocumentMap;

constexpr std::string_view TemporarySuffix = ".tmp";

// A missing map and a null one alike are absent.
std::optional<DocumentMap> ReadMap(const Json::ObjectReader& journal, std::string_view name) {
  const auto value = journal.Member(name);
  return value ? ComponentMapJson::Read(*value) : std::nullopt;
}

// A JSON string holding a phase's written name or member name; never a number, nor digits
// in a string, which would tie the document to the enumeration's values.
UpdatePhase ReadPhase(const Json::ValueReader& value) {
  if (value.Node().IsString()) {
    if (const auto phase = ParseUpdatePhase(value.Node().GetString())) return *phase;
  }
  throw Platform::JsonException(
      "The JSON value could not be converted to UpdatePhase. Path: " + value.Path() + ".");
}

void ValidateInstallRoot(const UpdateLayout& layout, std::string_view installRoot) {
  // Exact: on a case-sensitive file system a root differing in case is another tree. An
  // empty root or one holding NUL names no directory, so not this one either: the path
  // rules would call it an argument error, and the document is what is wrong.
  if (installRoot.empty() || installRoot.find('\0') != std::string_view::npos ||
      FileSystem::GetFullPath(installRoot) != layout.InstallRoot()) {
    throw InvalidDataException("The update journal belongs to another install root.");
  }
}

void ValidateEntry(const UpdateLayout& layout, std::string_view name,
                   std::optional<std::string_view> root) {
  SafeUpdatePath::ValidateManifestPath(name);
  const ComponentRoot parsed =
      ComponentRoot::Parse(name, root, "The update journal contains invalid component ownership.");
  SafeUpdatePath::ResolveComponentFile(layout.InstallRoot(), parsed.Text(),
                                       SafeUpdatePath::NameOf(SafeUpdatePath::ProbeLeaf::Journal),
                                       layout.Attributes());
}

// Validates the document's map in its order and returns it with exactly compared keys; the
// binder has already kept a repeated name in its first place with its last value.
ComponentMap ToValidatedMap(const UpdateLayout& layout, const DocumentMap& document) {
  ValidateInstallRoot(layout, *document.InstallRoot);
  ComponentMap map{*document.InstallRoot, ComponentDictionary(KeyComparison::Ordinal)};
  for (const auto& [name, root] : *document.Components) {
    ValidateEntry(layout, name, root);
    map.Components.Set(name, *root);
  }
  return map;
}

bool IsComplete(const std::optional<DocumentMap>& map) { return map && map->IsComplete(); }

}  // namespace

UpdateJournal UpdateJournal::WithPhase(UpdatePhase phase) const {
  UpdateJournal copy = *this;
  copy.Phase = phase;
  return copy;
}

UpdateJournal UpdateJournal::ReadJournal(const UpdateLayout& layout,
                                         const Core::TransactionId& transactionId) {
  layout.ValidateJournalPath(transactionId);
  const auto bytes = FileSystem::ReadAllBytes(layout.GetJournalPath(transactionId));

  bool isObject = false;
  std::optional<std::string> documentId;
  UpdatePhase phase = UpdatePhase::Created;
  std::optional<DocumentMap> previous;
  std::optional<DocumentMap> next;
  Json::TextList reused;
  try {
    const auto document = Json::JsonDocument::Parse(bytes);
    const Json::ValueReader root(document.Root(), Json::BindingRules::Lenient());
    // Every member is bound before anything is judged incomplete: a wrong type anywhere
    // makes the journal invalid, not incomplete.
    if (const auto object =
            root.Object({"transactionId", "phase", "previous", "next", "reusedComponentRoots"})) {
      isObject = true;
      documentId = object->String("transactionId");
      if (const auto value = object->Member("phase")) phase = ReadPhase(*value);
      previous = ReadMap(*object, "previous");
      next = ReadMap(*object, "next");
      if (auto roots = object->StringArray("reusedComponentRoots")) reused = std::move(*roots);
    }
  } catch (const Platform::JsonException&) {
    throw InvalidDataException("The update transaction journal is invalid.",
                               std::current_exception());
  }
  if (!isObject || documentId != transactionId.Text() || !IsComplete(previous) ||
      !IsComplete(next)) {
    throw InvalidDataException("The update transaction journal is incomplete.");
  }

  UpdateJournal journal{.TransactionId = transactionId,
                        .Phase = phase,
                        .Previous = ToValidatedMap(layout, *previous),
                        .Next = ToValidatedMap(layout, *next),
                        .ReusedComponentRoots = std::move(reused)};
  ValidateJournalReusedRoots(journal);
  return journal;
}

void UpdateJournal::WriteJournal(const UpdateLayout& layout, const UpdateJournal& journal) {
  layout.ValidateJournalPath(journal.TransactionId);
  const std::string path = layout.GetJournalPath(journal.TransactionId);
  DurableDirectory::CreateDirectories(layout.TransactionsRoot());
  // The journal directory may come from the staging tree's creation, which leaves the
  // entries leading to it unsynced; a journal whose directory entry a power cut takes away
  // is lost with it, however well the journal itself was flushed.
  FileSystem::FsyncDirectory(layout.UpdateAreaRoot());
  FileSystem::FsyncDirectory(layout.InstallRoot());

  FileSystem::AtomicWriteOptions options;
  // Named by the id, not by the journal's file name: no temporary file ends in ".json", so
  // none is ever taken for a journal.
  options.TemporaryName =
      FileSystem::TemporaryNameRule{journal.TransactionId.Text(), std::string(TemporarySuffix)};
  options.CreateMissingDirectory = false;
  FileSystem::WriteAllBytesAtomic(path, Serialize(journal), options);
}

bool UpdateJournal::IsTemporaryFileName(std::string_view name) {
  const auto stem = FileSystem::TemporaryFileStem(name, TemporarySuffix);
  return stem && TransactionId::IsValid(*stem);
}

void UpdateJournal::ValidateJournalMap(const UpdateLayout& layout, const ComponentMap& map) {
  ValidateInstallRoot(layout, map.InstallRoot);
  for (const auto& [name, root] : map.Components) ValidateEntry(layout, name, root);
}

void UpdateJournal::ValidateJournalReusedRoots(const UpdateJournal& journal) {
  std::vector<std::string_view> changed;
  const auto& previous = journal.Previous.Components.Entries();
  for (const auto& entry : journal.Next.Components) {
    // Name and root compared exactly, as the pair compares them.
    if (std::find(previous.begin(), previous.end(), entry) == previous.end()) {
      changed.push_back(entry.second);
    }
  }

  std::vector<std::string_view> seen;
  for (const auto& root : journal.ReusedComponentRoots) {
    if (!root || std::find(seen.begin(), seen.end(), *root) != seen.end() ||
        std::find(changed.begin(), changed.end(), *root) == changed.end()) {
      throw InvalidDataException("The update journal contains invalid reused component ownership.");
    }
    seen.push_back(*root);
    SafeUpdatePath::ValidateManifestPath(*root);
  }
}

std::vector<std::uint8_t> UpdateJournal::Serialize(const UpdateJournal& journal) {
  Json::JsonWriter writer(ComponentMapJson::IndentedWriterOptions());
  writer.BeginObject();
  writer.Member("TransactionId", journal.TransactionId.Text());
  writer.Member("Phase", WrittenName(journal.Phase));
  writer.Name("Previous");
  ComponentMapJson::Write(writer, journal.Previous);
  writer.Name("Next");
  ComponentMapJson::Write(writer, journal.Next);
  writer.Name("ReusedComponentRoots");
  writer.BeginArray();
  for (const auto& root : journal.ReusedComponentRoots) {
    if (root) {
      writer.String(*root);
    } else {
      writer.Null();
    }
  }
  writer.EndArray();
  writer.EndObject();
  const std::string& output = writer.Output();
  return {output.begin(), output.end()};
}

}  // namespace Vorn::Update::Core
