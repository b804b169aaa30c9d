/*
 * Reads and writes a ComponentMap's JSON object; the writer layout is built once, on first use,
 * and shared by reference.
 */
#include "Vorn.Update.Core/Transaction/ComponentMapJson.h"

namespace Vorn::Update::Core::ComponentMapJson {

namespace Json = Platform::Json;

const Json::JsonWriterOptions& IndentedWriterOptions() {
  static const Json::JsonWriterOptions options{Json::Indentation::Indented,
                                               Json::NullMembers::Write, Json::Naming::CamelCase};
  return options;
}

std::optional<DocumentMap> Read(const Json::ValueReader& value) {
  // Object is given the two expected member names; an empty result becomes nullopt, which the
  // header documents as the JSON null case.
  const auto object = value.Object({"installRoot", "components"});
  if (!object) return std::nullopt;
  return DocumentMap{object->String("installRoot"), object->StringMap("components")};
}

void Write(Json::JsonWriter& writer, const ComponentMap& map) {
  writer.BeginObject();
  writer.Member("InstallRoot", map.InstallRoot);
  // Components are written in the map's own order, so a read-then-write keeps the entries in
  // place.
  writer.StringMapMember("Components", map.Components);
  writer.EndObject();
}

}  // namespace Vorn::Update::Core::ComponentMapJson
