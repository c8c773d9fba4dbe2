/*
 * Checks how a requested page is fitted to a row count and how the row offset follows from it,
 * with the limits where plain arithmetic would overflow.
 */
#include "data/platform/paging.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

TEST(PagingTest, PageInfoAndOffset) {
  struct Case {
    const char* name;
    int64_t size, num, total;
    int64_t page, offset;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 25 rows at 10 a page make 3 pages, so page 5 becomes page 3 with offset (3 - 1) * 10 = 20.
  // Size -1 keeps the requested page but starts at row 0, and size 0 falls back to page 1.
  const Case cases[] = {
      {"no rows", 10, 3, 0, 1, 0},
      {"a middle page", 10, 2, 25, 2, 10},
      {"the last page", 10, 3, 25, 3, 20},
      {"past the end answers the last page", 10, 5, 25, 3, 20},
      {"exactly one page", 10, 1, 10, 1, 0},
      {"one past a full last page", 10, 2, 10, 1, 0},
      {"all rows", -1, 1, 25, 1, 0},
      {"all rows from a later page", -1, 4, 25, 4, 0},
      {"page size 0 gives an empty first page", 0, 3, 25, 1, 0},
      {"page 0 is page 1", 10, 0, 25, 1, 0},
      {"a negative page is page 1", 10, -7, 25, 1, 0},
      {"a huge page number does not overflow", 10, kMax, 25, 3, 20},
      {"a huge page size", kMax, 2, 25, 1, 0},
  };
  for (const auto& c : cases) {
    PageResult r = PageQuery{c.size, c.num}.GetPageInfo(c.total);
    EXPECT_EQ(r.Page, c.page) << c.name;
    // The size is handed back as requested, even when it is 0 or -1.
    EXPECT_EQ(r.Num, c.size) << c.name;
    EXPECT_EQ(r.Total, c.total) << c.name;
    EXPECT_EQ(r.Offset(), c.offset) << c.name;
  }
  // The offset ignores the total. Page 0 gives 0 rather than -10, and a product beyond 64 bits
  // also gives 0.
  EXPECT_EQ((PageResult{3, 10, 0}.Offset()), 20);
  EXPECT_EQ((PageResult{0, 10, 0}.Offset()), 0);
  EXPECT_EQ((PageResult{kMax, kMax, 0}.Offset()), 0);
}

}  // namespace
}  // namespace tavix::model
