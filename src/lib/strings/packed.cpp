/*
 * Stores many texts back to back in one byte string, each behind a mark byte that gives its length
 * or says that it is a UUID held as 16 raw bytes. PackedList adds an offset for each entry, so
 * every change to the bytes must keep the offsets in step. As equal texts pack to equal bytes,
 * searching and removing duplicates compare packed forms without unpacking them. TextArena is
 * separate: it copies texts into blocks and hands out views of them.
 */
#include "lib/strings/packed.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "lib/strings/uuid.h"

namespace tavix::strings {
namespace {

// The first byte of a packed text: its length below kLong, else a mark.
constexpr unsigned char kLong = 0xFE;  // a 4-byte length follows, then the bytes
// Lengths in a single byte stop at 253, which leaves 0xFE and 0xFF free as marks.
constexpr unsigned char kUuid = 0xFF;  // the 16 bytes of a UUID follow

}  // namespace

void AppendPacked(std::string& out, std::string_view text) {
  // Lower-case digits only: a text with upper-case ones would not read back
  // as it was written.
  if (auto uuid = ParseUuid(text)) {
    out += static_cast<char>(kUuid);
    out.append(reinterpret_cast<const char*>(uuid->data()), uuid->size());
    return;
  }
  // A text of 5 bytes takes 6 and one of 300 takes 305; a UUID of 36 characters takes 17.
  if (text.size() < kLong) {
    out += static_cast<char>(text.size());
  } else {
    out += static_cast<char>(kLong);
    const auto n = static_cast<uint32_t>(text.size());
    char len[4];
    // The length is in the machine's own byte order and may lie at an unaligned offset, hence
    // memcpy here and in PackedSize.
    std::memcpy(len, &n, sizeof n);
    out.append(len, sizeof len);
  }
  out.append(text);
}

std::string Packed(std::string_view text) {
  std::string out;
  AppendPacked(out, text);
  return out;
}

// The size includes the mark and any length field. `at` must be the start of an entry; nothing
// here checks it against the end of `in`.
size_t PackedSize(std::string_view in, size_t at) {
  const auto mark = static_cast<unsigned char>(in[at]);
  if (mark == kUuid) return 1 + 16;
  if (mark < kLong) return 1 + mark;
  uint32_t n = 0;
  std::memcpy(&n, in.data() + at + 1, sizeof n);
  return 1 + sizeof n + n;
}

std::string ReadPacked(std::string_view in, size_t& at) {
  const size_t size = PackedSize(in, at);
  const auto mark = static_cast<unsigned char>(in[at]);
  std::string out;
  if (mark == kUuid) {
    UuidBytes uuid;
    std::memcpy(uuid.data(), in.data() + at + 1, uuid.size());
    out = UuidText(uuid);
  } else {
    const size_t head = mark < kLong ? 1 : 1 + sizeof(uint32_t);
    out.assign(in.substr(at + head, size - head));
  }
  // Moves the caller's position to the next entry, so repeated calls walk through a run of packed
  // texts.
  at += size;
  return out;
}

PackedList::PackedList(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) push_back(t);
}

PackedList::PackedList(const std::vector<std::string>& texts) {
  at_.reserve(texts.size());
  for (const std::string& t : texts) push_back(t);
}

void PackedList::push_back(std::string_view text) {
  // The offset is taken before the bytes are appended, while the end is still where the new entry
  // begins.
  at_.push_back(bytes_.size());
  AppendPacked(bytes_, text);
}

void PackedList::Append(const PackedList& more) {
  const size_t base = bytes_.size();
  bytes_ += more.bytes_;
  at_.reserve(at_.size() + more.at_.size());
  // Offsets in `more` count from its own start: with 10 bytes already here, its entry at 6 lands
  // at 16.
  for (size_t at : more.at_) at_.push_back(base + at);
}

void PackedList::clear() {
  bytes_.clear();
  at_.clear();
}

std::string PackedList::operator[](size_t i) const {
  // A copy, because ReadPacked advances the position it is given and the stored offset must stay.
  size_t at = at_[i];
  return ReadPacked(bytes_, at);
}

// The packed form, mark included, as a view into bytes_; it holds only until the list changes.
std::string_view PackedList::Key(size_t i) const {
  return std::string_view(bytes_).substr(at_[i], PackedSize(bytes_, at_[i]));
}

std::vector<std::string> PackedList::Slice(size_t from, size_t to) const {
  std::vector<std::string> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.push_back((*this)[i]);
  return out;
}

PackedList PackedList::Unique() const {
  static const std::string kEmpty = Packed("");
  PackedList out;
  out.at_.reserve(size());
  // The views point into this list's bytes, which stay put, and not into `out`, whose buffer may
  // move as it grows.
  std::unordered_set<std::string_view> seen;
  seen.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    const std::string_view key = Key(i);
    // Drops empty texts as well as repeats; the first of each text stays, in the original order.
    if (key == kEmpty || !seen.insert(key).second) continue;
    out.at_.push_back(out.bytes_.size());
    out.bytes_.append(key);
  }
  return out;
}

size_t PackedList::Find(std::string_view text) const {
  const std::string key = Packed(text);
  for (size_t i = 0; i < size(); ++i) {
    if (Key(i) == key) return i;
  }
  // The size stands for "not found", so callers must compare before using the result as an index.
  return size();
}

void PackedList::Erase(size_t i) {
  // Measured before the erase, since the entry's mark is gone afterwards.
  const size_t bytes = Key(i).size();
  bytes_.erase(at_[i], bytes);
  at_.erase(at_.begin() + static_cast<std::ptrdiff_t>(i));
  // Entries after the erased one moved down by its size.
  for (size_t k = i; k < at_.size(); ++k) at_[k] -= bytes;
}

// Rebuilds both members in one pass, where repeated Erase calls would shift the tail each time.
// Entries beyond the end of `gone` are kept.
void PackedList::EraseWhere(const std::vector<bool>& gone) {
  std::string bytes;
  std::vector<size_t> at;
  bytes.reserve(bytes_.size());
  at.reserve(at_.size());
  for (size_t i = 0; i < size(); ++i) {
    if (i < gone.size() && gone[i]) continue;
    at.push_back(bytes.size());
    bytes.append(Key(i));
  }
  bytes_ = std::move(bytes);
  at_ = std::move(at);
}

bool PackedList::operator==(const std::vector<std::string>& o) const {
  if (o.size() != size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != o[i]) return false;
  }
  return true;
}

std::string_view TextArena::Keep(std::string_view text) {
  constexpr size_t kBlock = 64 * 1024;
  if (text.empty()) return {};
  char* at = nullptr;
  // Above 16 KiB a text gets its own block, so starting a new shared block abandons less than 16
  // KiB of the old one.
  if (text.size() > kBlock / 4) {
    // A long text has a block of its own; the free room stays where it is.
    blocks_.push_back(std::make_unique<char[]>(text.size()));
    at = blocks_.back().get();
  } else {
    if (room_ < text.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      next_ = blocks_.back().get();
      room_ = kBlock;
    }
    at = next_;
    next_ += text.size();
    room_ -= text.size();
  }
  std::memcpy(at, text.data(), text.size());
  // The copy has no terminating NUL, so the view's length is the only mark of its end.
  return {at, text.size()};
}

}  // namespace tavix::strings
