// A map from texts to small values for sets of the hundred thousand: each
// key's bytes kept once in an arena, its view and value in blocks that never
// move, and a four-byte slot a key in an open-addressing index. A key costs
// its bytes and some 30 more, against a hash map node, a bucket and a copy
// of the key of well over 100.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

#include "lib/strings/key_index.h"
#include "lib/strings/packed.h"

namespace tavix::strings {

template <typename V>
class TextMap {
  auto KeyOf() const {
    return [this](uint32_t at) { return entries_[at].key; };
  }

 public:
  TextMap() = default;
  // Moves keep the views valid; a copy would not.
  TextMap(TextMap&&) = default;
  TextMap& operator=(TextMap&&) = default;
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;

  // The value of `key`, or nullptr.
  V* Find(std::string_view key) {
    auto at = index_.Find(key, KeyOf());
    return at ? &entries_[*at].value : nullptr;
  }
  const V* Find(std::string_view key) const {
    auto at = index_.Find(key, KeyOf());
    return at ? &entries_[*at].value : nullptr;
  }
  bool contains(std::string_view key) const { return Find(key) != nullptr; }

  // The value of `key`, added as `value` when the key is new; whether it was.
  std::pair<V*, bool> Emplace(std::string_view key, V value) {
    if (V* held = Find(key)) return {held, false};
    const auto at = static_cast<uint32_t>(entries_.size());
    entries_.push_back({texts_.Keep(key), std::move(value)});
    index_.Put(entries_.back().key, at, false, KeyOf());
    return {&entries_.back().value, true};
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string_view key;
    V value;
  };
  TextArena texts_;
  std::deque<Entry> entries_;
  KeyIndex index_;
};

}  // namespace tavix::strings
