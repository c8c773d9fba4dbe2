#include "data/platform/paging.h"

#include <algorithm>

namespace tavix::model {

int64_t PageResult::Offset() const {
  const int64_t page = std::max<int64_t>(Page, 1);
  int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, Num, &offset) || offset < 0) return 0;
  return offset;
}

PageResult PageQuery::GetPageInfo(int64_t total) const {
  const int64_t size = PageSize;
  const int64_t num = std::max<int64_t>(PageNum, 1);
  PageResult r{1, size, total};
  if (total <= 0 || size == 0) return r;
  int64_t start = 0;
  if (!__builtin_mul_overflow(size, num - 1, &start) && start < total) {
    r.Page = num;
    return r;
  }
  // Past the end (only a positive page size gets here): the last page.
  r.Page = total / size + (total % size > 0 ? 1 : 0);
  return r;
}

}  // namespace tavix::model
