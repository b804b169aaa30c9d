#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

// How a map compares its keys.
enum class KeyComparison { Ordinal, OrdinalIgnoreCase };

// A map whose entries enumerate in the order they were added, with the key comparison
// chosen per instance. Component names, component roots and user-data file names are looked
// up this way while their documents' order is what later steps and reports follow (the
// order of written documents, of rollback and of pruning).
template <typename T, KeyComparison DefaultComparison>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<std::string, T>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  InsertionOrderedMap() : InsertionOrderedMap(DefaultComparison) {}
  explicit InsertionOrderedMap(KeyComparison comparison)
      : comparison_(comparison), index_(KeyLess{comparison}) {}
  // Entries added in order through Set, so a repeated key keeps its first place.
  InsertionOrderedMap(std::initializer_list<Entry> entries,
                      KeyComparison comparison = DefaultComparison)
      : InsertionOrderedMap(comparison) {
    for (const auto& [key, value] : entries) Set(key, value);
  }

  // Adds the entry unless an equal key is already there; says whether it was added. The
  // key keeps the spelling it was added with.
  bool TryAdd(std::string key, T value) {
    if (index_.contains(key)) return false;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  // Adds the entry; an equal key already there is the map's duplicate-key
  // ArgumentException.
  void Add(std::string key, T value) {
    if (index_.contains(key)) Vorn::Platform::ThrowDuplicateKey(key);
    TryAdd(std::move(key), std::move(value));
  }

  // Replaces the value of an existing key (keeping its place and its first spelling), or
  // adds the entry at the end.
  void Set(std::string key, T value) {
    if (const auto found = index_.find(key); found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return;
    }
    TryAdd(std::move(key), std::move(value));
  }

  const T* Find(std::string_view key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool Contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // The entry with the key as it was added, for callers that must compare its spelling.
  const Entry* FindEntry(std::string_view key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second];
  }

  KeyComparison Comparison() const noexcept { return comparison_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& Entries() const noexcept { return entries_; }

  // The same entries, spelled the same, in the same order, under the same comparison.
  bool operator==(const InsertionOrderedMap& other) const {
    return comparison_ == other.comparison_ && entries_ == other.entries_;
  }

 private:
  struct KeyLess {
    using is_transparent = void;
    KeyComparison comparison;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      return comparison == KeyComparison::Ordinal ? a < b
                                                  : Vorn::Platform::Text::LessIgnoreCase{}(a, b);
    }
  };

  KeyComparison comparison_;
  std::vector<Entry> entries_;
  // Lookup index into entries_; derived from them, so never part of equality.
  std::map<std::string, std::size_t, KeyLess> index_;
};

// Keys compared without regard to ASCII case.
template <typename T>
using IgnoreCaseMap = InsertionOrderedMap<T, KeyComparison::OrdinalIgnoreCase>;

}  // namespace Vorn::Update::Core
