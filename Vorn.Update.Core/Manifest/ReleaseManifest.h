#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"
#include "Vorn.Update.Core/Manifest/ComponentFiles.h"
#include "Vorn.Update.Core/Manifest/DataCompatibility.h"

namespace Vorn::Update::Core {

// A verified and validated release manifest. Only the manifest reader builds one.
struct ReleaseManifest {
  // Always 1.
  std::int32_t SchemaVersion = 0;
  // Never blank; its form and order are the launcher's business.
  std::string ProductVersion;
  // A lower-case letter or digit, then lower-case letters, digits and '-'.
  std::string Channel;
  // Never blank.
  std::string MinimumLauncherVersion;
  // Component name to version, in document order; at least one entry.
  IgnoreCaseMap<std::string> Components;
  // Every file of the release, in document order.
  std::vector<ReleaseFile> Files;
  Core::DataCompatibility DataCompatibility;
  // Free text for the user; may be empty.
  std::string ReleaseNotes;

  bool operator==(const ReleaseManifest&) const = default;
};

}  // namespace Vorn::Update::Core
