#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vorn::Update::Core {

// How a ComponentDictionary compares its keys.
enum class KeyComparison { Ordinal, OrdinalIgnoreCase };

// Component name to component root, enumerated in insertion order (which decides the order
// of written documents, of rollback and of pruning), with the key comparison chosen per
// instance: a map read from a pointer document compares its keys exactly.
class ComponentDictionary {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ComponentDictionary() noexcept = default;
  explicit ComponentDictionary(KeyComparison comparison) noexcept : comparison_(comparison) {}
  // Entries added in order through Set, so a repeated key keeps its first place.
  ComponentDictionary(std::initializer_list<Entry> entries,
                      KeyComparison comparison = KeyComparison::Ordinal);

  // Adds the entry at the end, or, when an equal key is present, gives that entry the new
  // value in its place (keeping the key's first spelling).
  void Set(std::string name, std::string root);
  // The root under `name` by this instance's comparison; nullptr when there is none.
  const std::string* Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }

  KeyComparison Comparison() const noexcept { return comparison_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& Entries() const noexcept { return entries_; }

  // The same entries in the same order under the same comparison. Content comparison
  // regardless of order is ComponentPointerStore::MapsEqual.
  bool operator==(const ComponentDictionary&) const = default;

 private:
  bool KeysEqual(std::string_view a, std::string_view b) const noexcept;

  KeyComparison comparison_ = KeyComparison::Ordinal;
  std::vector<Entry> entries_;
};

// The content of a pointer document: the install root as the document gives it, and the
// active component roots.
struct ComponentMap {
  std::string InstallRoot;
  ComponentDictionary Components;

  bool operator==(const ComponentMap&) const = default;
};

}  // namespace Vorn::Update::Core
