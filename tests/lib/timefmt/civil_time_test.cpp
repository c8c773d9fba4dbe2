#include "lib/timefmt/civil_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

namespace tavix::timefmt {
namespace TAVIX_TEST_UNIT {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-02-29T23:59:59.123456789Z
const system_clock::time_point kLeapDay =
    system_clock::time_point(seconds(1709251199)) +
    std::chrono::duration_cast<system_clock::duration>(nanoseconds(123456789));

// The calendar fields and the fraction, the offset left out.
std::tuple<int64_t, int, int, int, int, int, int32_t> Fields(const CivilTime& c) {
  return {c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos};
}

TEST(CivilTime, UtcFieldsAndFraction) {
  const CivilTime c = UtcTime(kLeapDay);
  EXPECT_EQ(Fields(c), Fields({2024, 2, 29, 23, 59, 59, 123456789}));
  EXPECT_EQ(c.Millis(), 123);
  EXPECT_EQ(c.Micros(), 123456);
  EXPECT_EQ(c.offset, 0);
}

// Before 1970 the fraction still counts up from the whole second below.
TEST(CivilTime, FractionBeforeTheEpochCountsFromTheSecondBelow) {
  const CivilTime c = UtcTime(system_clock::time_point(std::chrono::milliseconds(-250)));
  EXPECT_EQ(Fields(c), Fields({1969, 12, 31, 23, 59, 59, 750000000}));
  EXPECT_EQ(c.Millis(), 750);
}

// A fixed zone five and a half hours east, so the day rolls over.
TEST(CivilTime, LocalFieldsCarryTheZoneOffset) {
  const char* was = std::getenv("TZ");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("TZ", "XST-5:30", 1);
  tzset();
  const CivilTime c = LocalTime(kLeapDay);
  const int32_t offset = LocalOffset(kLeapDay);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(c.offset, 5 * 3600 + 30 * 60);
  EXPECT_EQ(offset, c.offset);
  EXPECT_EQ(Fields(c), Fields({2024, 3, 1, 5, 29, 59, 123456789}));
}

}  // namespace
}  // namespace tavix::timefmt
