// Memory that a long paged run frees on the heaps of several threads, given
// back to the system every few pages, so that the run's resident size stays
// that of the pages it holds rather than of the most it ever held.
#pragma once

#include <cstddef>

namespace tavix::utils {

class PageTrim {
 public:
  static constexpr size_t kEveryPages = 4;
  explicit PageTrim(size_t every = kEveryPages) : every_(every == 0 ? 1 : every) {}
  // One page handled; each `every`-th gives the allocator's free memory back.
  void PageDone();

 private:
  size_t every_;
  size_t pages_ = 0;
};

}  // namespace tavix::utils
