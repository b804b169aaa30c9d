#pragma once

#include "Vorn.Platform/Json/JsonWriter.h"

namespace Vorn::Launcher::LauncherJson {

// Every document of the launcher's own is written compact, camelCase, with absent
// members left out.
inline Vorn::Platform::Json::JsonWriter CreateWriter() {
  using namespace Vorn::Platform::Json;
  return JsonWriter(JsonWriterOptions{Indentation::None, NullMembers::Omit, Naming::CamelCase});
}

}  // namespace Vorn::Launcher::LauncherJson
