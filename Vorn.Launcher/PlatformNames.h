#pragma once

// The launcher's short names for the platform layer's namespaces and for the failure kinds
// it raises most, declared once for the launcher's source files (never for a public header).

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Launcher {

namespace FileSystem = Vorn::Platform::FileSystem;
namespace Json = Vorn::Platform::Json;
namespace Text = Vorn::Platform::Text;
using Vorn::Platform::ArgumentException;
using Vorn::Platform::CryptographicException;
using Vorn::Platform::InvalidDataException;
using Vorn::Platform::InvalidOperationException;

}  // namespace Vorn::Launcher
