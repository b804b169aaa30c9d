#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Update::Core {

// A map whose keys compare without regard to ASCII case and whose entries enumerate in the
// order they were added. Component names and user-data file names are looked up this way
// while their documents' order is what later steps and reports follow.
template <typename T>
class IgnoreCaseMap {
 public:
  using Entry = std::pair<std::string, T>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  IgnoreCaseMap() = default;

  // Adds the entry unless a key equal without regard to case is already there; says
  // whether it was added. The key keeps the spelling it was added with.
  bool TryAdd(std::string key, T value) {
    if (index_.contains(key)) return false;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  // Adds the entry; a key equal without regard to case already there is the map's
  // duplicate-key ArgumentException.
  void Add(std::string key, T value) {
    if (index_.contains(key)) Vorn::Platform::ThrowDuplicateKey(key);
    TryAdd(std::move(key), std::move(value));
  }

  // Replaces the value of an existing key (keeping its place and its first spelling), or
  // adds the entry at the end.
  void InsertOrAssign(std::string key, T value) {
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

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& Entries() const noexcept { return entries_; }

  // Equal when both hold the same entries, spelled the same, in the same order.
  bool operator==(const IgnoreCaseMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  // Lookup index into entries_; derived from it, so never part of equality.
  std::map<std::string, std::size_t, Vorn::Platform::Text::LessIgnoreCase> index_;
};

}  // namespace Vorn::Update::Core
