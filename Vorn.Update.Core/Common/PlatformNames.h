#pragma once

// The engine's short names for the platform layer's namespaces and for the failure kinds it
// raises most, declared once for the engine's source files (never for a public header).

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

namespace FileSystem = Platform::FileSystem;
namespace Json = Platform::Json;
namespace Text = Platform::Text;
using Platform::InvalidDataException;
using Platform::InvalidOperationException;
using Platform::IOException;

}  // namespace Vorn::Update::Core
