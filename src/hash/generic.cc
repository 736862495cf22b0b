/*
 * Keeps map entries in a sorted vector, so lookup is a binary search and iteration yields
 * canonical order. Set holds that order at each step; AppendUnordered breaks it until Canonicalise
 * runs, and Find or Set must not be called in between.
 */
#include "hash/generic.h"

#include <algorithm>

namespace lanefold {

// Length decides first, so "b" sorts before "aa".
bool CanonicalKeyLess(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  // char_traits<char> compares as unsigned char, i.e. bytewise.
  return a < b;
}

namespace {

struct EntryKeyLess {
  bool operator()(const GenericMap::Entry& e, std::string_view key) const {
    return CanonicalKeyLess(e.first, key);
  }
  bool operator()(const GenericMap::Entry& a,
                  const GenericMap::Entry& b) const {
    return CanonicalKeyLess(a.first, b.first);
  }
};

}  // namespace

void GenericMap::Set(std::string key, Generic value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(),
                             std::string_view(key), EntryKeyLess());
  // lower_bound yields the first key not less than `key`: either the equal one or the place to
  // insert.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries_.emplace(it, std::move(key), std::move(value));
}

const Generic* GenericMap::Find(std::string_view key) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key, EntryKeyLess());
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

void GenericMap::AppendUnordered(std::string key, Generic value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void GenericMap::Canonicalise() {
  std::sort(entries_.begin(), entries_.end(), EntryKeyLess());
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  auto last = std::unique(
      entries_.begin(), entries_.end(),
      [](const Entry& a, const Entry& b) { return a.first == b.first; });
  entries_.erase(last, entries_.end());
}

bool operator==(const GenericMap& a, const GenericMap& b) {
  return a.entries_ == b.entries_;
}

// Variants of different kinds are unequal, so Int(1) differs from Uint(1) although their encodings
// match.
bool operator==(const Generic& a, const Generic& b) { return a.v_ == b.v_; }

}  // namespace lanefold
