// The cut of one page out of a listing held in memory.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

namespace tavix::directory {

// Page `num` (from 1; below 1 reads as 1) of `size` items (below 1: an empty
// page); empty past the end. Never overflows, whatever the numbers.
template <typename T>
std::vector<T> CutPage(std::vector<T> items, int64_t num, int64_t size) {
  if (size < 1) return {};
  if (num < 1) num = 1;
  const auto n = static_cast<uint64_t>(items.size());
  const auto per = static_cast<uint64_t>(size);
  const auto before = static_cast<uint64_t>(num - 1);  // whole pages before this one
  if (before >= (n + per - 1) / per) return {};
  const uint64_t start = before * per;  // below n, so no overflow
  const uint64_t end = n - start < per ? n : start + per;
  return std::vector<T>(std::make_move_iterator(items.begin() + static_cast<int64_t>(start)),
                        std::make_move_iterator(items.begin() + static_cast<int64_t>(end)));
}

}  // namespace tavix::directory
