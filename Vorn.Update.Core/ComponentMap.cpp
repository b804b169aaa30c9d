/*
 * Implements ComponentDictionary as a vector of entries searched linearly, so enumeration follows
 * insertion order; Set and Find both go through KeysEqual, which applies the instance's
 * comparison, exact or case-insensitive.
 */
#include "Vorn.Update.Core/ComponentMap.h"

#include <algorithm>

#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

ComponentDictionary::ComponentDictionary(std::initializer_list<Entry> entries,
                                         KeyComparison comparison)
    : comparison_(comparison) {
  // Under OrdinalIgnoreCase, {"a","x"},{"A","y"} gives one entry: key "a", root "y".
  for (const auto& [name, root] : entries) Set(name, root);
}

void ComponentDictionary::Set(std::string name, std::string root) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return KeysEqual(entry.first, name); });
  if (found != entries_.end()) {
    // Only the root changes; the entry keeps its position and first key spelling.
    found->second = std::move(root);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(root));
}

const std::string* ComponentDictionary::Find(std::string_view name) const {
  // Maps hold a handful of components: a linear scan needs no index beside the ordered entries.
  for (const auto& entry : entries_) {
    if (KeysEqual(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

bool ComponentDictionary::KeysEqual(std::string_view a, std::string_view b) const noexcept {
  return comparison_ == KeyComparison::Ordinal ? a == b : Platform::Text::EqualsIgnoreCase(a, b);
}

}  // namespace Vorn::Update::Core
