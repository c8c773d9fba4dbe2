// Texts packed one after another into one buffer, each as its length and its
// bytes, a UUID in its canonical lower-case form as its 16 bytes. Texts held
// by the hundred thousand (a run's ids) cost their bytes this way, not a
// string object and an allocation each.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::strings {

// Appends the packed form of `text`.
void AppendPacked(std::string& out, std::string_view text);
// The packed form of `text` alone: two texts are equal when their forms are.
std::string Packed(std::string_view text);
// The text packed at `at` of `in`; `at` moves past it.
std::string ReadPacked(std::string_view in, size_t& at);
// The bytes of the packed text at `at` of `in`.
size_t PackedSize(std::string_view in, size_t at);

// An input iterator over a list whose elements are read as copies by index
// (`list[i]`).
template <typename List, typename Value>
class IndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  IndexIterator() = default;
  IndexIterator(const List* list, size_t at) : list_(list), at_(at) {}
  Value operator*() const { return (*list_)[at_]; }
  IndexIterator& operator++() {
    ++at_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator was = *this;
    ++at_;
    return was;
  }
  bool operator==(const IndexIterator& o) const { return at_ == o.at_; }

 private:
  const List* list_ = nullptr;
  size_t at_ = 0;
};

// A list of texts, held packed.
class PackedList {
 public:
  using const_iterator = IndexIterator<PackedList, std::string>;
  using iterator = const_iterator;
  using value_type = std::string;

  PackedList() = default;
  PackedList(std::initializer_list<std::string_view> texts);
  explicit PackedList(const std::vector<std::string>& texts);

  void push_back(std::string_view text);
  void Append(const PackedList& more);
  void clear();
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }

  // The i-th text.
  std::string operator[](size_t i) const;
  // The packed form of the i-th text, valid until the list changes.
  std::string_view Key(size_t i) const;
  // The texts from `from` up to `to`.
  std::vector<std::string> Slice(size_t from, size_t to) const;
  std::vector<std::string> ToVector() const { return Slice(0, size()); }
  // The list without empty texts and repeats, each where it first shows.
  PackedList Unique() const;
  // Where the first text equal to `text` is; size() when none is.
  size_t Find(std::string_view text) const;
  // Takes the i-th text out.
  void Erase(size_t i);
  // Takes out every text whose flag in `gone` (one per text) is set, in one
  // pass.
  void EraseWhere(const std::vector<bool>& gone);

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const PackedList& o) const {
    return at_.size() == o.at_.size() && bytes_ == o.bytes_;
  }
  bool operator==(const std::vector<std::string>& o) const;

 private:
  std::string bytes_;
  std::vector<size_t> at_;  // where each text starts in bytes_
};

// Texts kept in blocks that never move, each block holding many: a view of
// a kept text stays valid for as long as the arena, and a text costs its
// bytes only.
class TextArena {
 public:
  std::string_view Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the free room of the last block
  size_t room_ = 0;
};

}  // namespace tavix::strings
