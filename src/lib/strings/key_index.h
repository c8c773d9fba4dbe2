// An index from texts to the places (0 up to 2^32 - 2) of records kept
// elsewhere, that holds no key of its own: the caller tells each place's key.
// A slot costs four bytes and the table is kept at most half full, so a key
// costs at most 16 bytes, against a hash map's node and bucket of some 60.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::strings {

class KeyIndex {
 public:
  // Room for `n` keys without growing.
  template <typename KeyOf>
  void Reserve(size_t n, const KeyOf& key_of) {
    size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) Rehash(want, key_of);
  }

  // The place of `key`, if held. `key_of(place)` gives a held place's key.
  template <typename KeyOf>
  std::optional<uint32_t> Find(std::string_view key, const KeyOf& key_of) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (key_of(slot - 1) == key) return slot - 1;
    }
  }

  // Holds `key` at `place`. A key already held keeps its place unless
  // `replace`, when it takes the new one.
  template <typename KeyOf>
  void Put(std::string_view key, uint32_t place, bool replace, const KeyOf& key_of) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(slots_.empty() ? 16 : 2 * slots_.size(), key_of);
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      uint32_t& slot = slots_[i];
      if (slot == 0) {
        slot = place + 1;
        ++size_;
        return;
      }
      if (key_of(slot - 1) == key) {
        if (replace) slot = place + 1;
        return;
      }
    }
  }

  size_t size() const { return size_; }

 private:
  template <typename KeyOf>
  void Rehash(size_t slots, const KeyOf& key_of) {
    const std::vector<uint32_t> held = std::exchange(slots_, std::vector<uint32_t>(slots, 0));
    const size_t mask = slots_.size() - 1;
    for (uint32_t slot : held) {
      if (slot == 0) continue;
      size_t i = std::hash<std::string_view>{}(key_of(slot - 1)) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<uint32_t> slots_;  // a place + 1; 0 for a free slot
  size_t size_ = 0;
};

}  // namespace tavix::strings
