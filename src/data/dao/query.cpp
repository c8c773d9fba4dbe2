/*
 * Settles which page to serve for a row total and how many rows come before it.
 */
#include "data/dao/query.h"

namespace tavix::dao {

int64_t PageResult::Offset() const {
  if (Page <= 1 || Num <= 0) return 0;
  return (Page - 1) * Num;
}

PageResult GetPageInfo(const PageQuery& q, int64_t total) {
  int64_t size = q.PageSize;
  int64_t num = q.PageNum < 1 ? 1 : q.PageNum;
  PageResult r{1, size, total};
  if (total == 0 || size == 0) return r;
  if (size < 0) {
    r.Page = num;
    return r;
  }
  int64_t last = total / size + (total % size > 0 ? 1 : 0);
  // Of 21 rows at size 10, page 3 stays (20 < 21), while page 5 becomes 3, the last.
  r.Page = size * (num - 1) < total ? num : last;
  return r;
}

}  // namespace tavix::dao
