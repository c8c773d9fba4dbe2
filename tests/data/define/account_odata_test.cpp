/*
 * Checks, against a fixed present time and then the system clock, when a tick count means an
 * expired account, and how values are quoted in an OData "in" filter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "data/define/account.h"
#include "data/define/odata.h"

namespace tavix::define {
namespace TAVIX_TEST_UNIT {

using std::chrono::system_clock;

// 100-nanosecond ticks since 1601 for a Unix time in seconds.
constexpr int64_t Ticks(int64_t unix_seconds) {
  return unix_seconds * 10000000 + 116444736000000000;
}

TEST(IsAccountExpiredTest, Boundaries) {
  const auto now =
      system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(500);
  struct Case {
    int64_t value;
    bool expired;
  };
  // 0 and the largest value both mean that the account never expires, although read as a date 0
  // would lie in 1601 and count as expired, as 1 does.
  const Case cases[] = {
      {0, false},
      {std::numeric_limits<int64_t>::max(), false},
      {116444736000000000, true},  // 1970-01-01
      {Ticks(1700000000), true},   // same second, before the half second
      {Ticks(1700000001), false},  // after now
      {Ticks(1700000000 + 86400 * 365), false},
      {1, true},   // 1601
      {-1, true},  // before 1601
      {std::numeric_limits<int64_t>::min(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAccountExpiredAt(c.value, now), c.expired) << c.value;
}

TEST(IsAccountExpiredTest, UsesTheSystemClock) {
  EXPECT_TRUE(IsAccountExpired(116444736000000000));
  EXPECT_FALSE(IsAccountExpired(Ticks(4102444800)));  // 2100-01-01
}

TEST(FilterInTest, QuotesEachValue) {
  EXPECT_EQ(FilterIn("id", {"a", "b'c"}), "id in ('a','b''c')");
  EXPECT_EQ(FilterIn("id", {"o'x"}), "id in ('o''x')");
  EXPECT_EQ(FilterIn("id", {}), "id in ()");
  // Each quote is doubled inside the enclosing pair: two quotes become four, six with the pair.
  EXPECT_EQ(FilterIn("mail", {"''", ""}), "mail in ('''''','')");
}

}  // namespace
}  // namespace tavix::define
