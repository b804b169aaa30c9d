#pragma once

#include <string>

#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"

namespace Vorn::Update::Core {

// Component name to component root. A map read from a pointer document compares its keys
// exactly.
using ComponentDictionary = InsertionOrderedMap<std::string, KeyComparison::Ordinal>;

// The content of a pointer document: the install root as the document gives it, and the
// active component roots.
struct ComponentMap {
  std::string InstallRoot;
  ComponentDictionary Components;

  bool operator==(const ComponentMap&) const = default;
};

}  // namespace Vorn::Update::Core
