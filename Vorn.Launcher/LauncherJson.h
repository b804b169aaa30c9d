#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Vorn.Platform/Json/JsonWriter.h"

namespace Vorn::Launcher::LauncherJson {

// Every document of the launcher's own is written compact, camelCase, with absent
// members left out.
inline Vorn::Platform::Json::JsonWriter CreateWriter() {
  using namespace Vorn::Platform::Json;
  return JsonWriter(JsonWriterOptions{Indentation::None, NullMembers::Omit, Naming::CamelCase});
}

// One object of the launcher's own: `writeMembers` is given the writer between the braces.
template <typename WriteMembers>
std::string WriteObject(WriteMembers&& writeMembers) {
  Vorn::Platform::Json::JsonWriter writer = CreateWriter();
  writer.BeginObject();
  std::forward<WriteMembers>(writeMembers)(writer);
  writer.EndObject();
  return writer.Output();
}

// The same object as the exact bytes of a document.
template <typename WriteMembers>
std::vector<std::uint8_t> WriteDocument(WriteMembers&& writeMembers) {
  const std::string text = WriteObject(std::forward<WriteMembers>(writeMembers));
  return {text.begin(), text.end()};
}

}  // namespace Vorn::Launcher::LauncherJson
