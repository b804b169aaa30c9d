#pragma once

// The JSON form of a ComponentMap, shared by every document that holds one (the pointer
// documents and the update journal), so that a map reads and writes alike wherever it
// stands: an object with "installRoot" and "components", the components in the map's order.

#include <optional>
#include <string>

#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Json/JsonWriter.h"
#include "Vorn.Update.Core/Transaction/ComponentMap.h"

namespace Vorn::Update::Core::ComponentMapJson {

// A map as a document holds it, before any rule of its owner is applied: either member may
// be missing, and a component root may be null.
struct DocumentMap {
  std::optional<std::string> InstallRoot;
  std::optional<Platform::Json::TextMap> Components;

  bool operator==(const DocumentMap&) const = default;

  bool IsComplete() const noexcept { return InstallRoot && Components; }
};

// The layout of the documents that hold a map: indented with CR LF, null members written,
// camelCase names. Built once and shared.
const Platform::Json::JsonWriterOptions& IndentedWriterOptions();

// Binds `value` under its document's rules: absent for JSON null; a value that is not an
// object, or a member of the wrong type, throws JsonException. A repeated component name
// keeps its first place with its last value.
std::optional<DocumentMap> Read(const Platform::Json::ValueReader& value);

// Writes `map` as one object value; component names are data and are written exactly.
void Write(Platform::Json::JsonWriter& writer, const ComponentMap& map);

}  // namespace Vorn::Update::Core::ComponentMapJson
