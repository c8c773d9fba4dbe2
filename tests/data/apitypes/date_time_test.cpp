/*
 * Checks how DateTime reads text, writes it back and converts to and from Unix seconds and system
 * clock time points. Accepted texts go through Parse and then String, so one table covers both
 * directions; refused texts need only Parse. The expected output has three fraction digits
 * throughout, and Z stands for a zero offset.
 */
#include "data/apitypes/date_time.h"

#include <gtest/gtest.h>

namespace tavix::models {
namespace TAVIX_TEST_UNIT {

TEST(DateTimeTest, ReadsTheAcceptedForms) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Each text is paired with its normal form. Short fractions are padded, so .5 becomes .500,
  // longer ones lose the digits after the third, and a text without a zone is taken as UTC.
  const Case cases[] = {
      {"2024-02-29T10:20:30.123456+01:00", "2024-02-29T10:20:30.123+01:00"},
      {"2024-02-29T10:20:30.123456-0130", "2024-02-29T10:20:30.123-01:30"},
      {"2024-02-29T10:20:30.123Z", "2024-02-29T10:20:30.123Z"},
      {"2024-02-29T10:20:30.999+0000", "2024-02-29T10:20:30.999Z"},
      {"2024-02-29T10:20:30Z", "2024-02-29T10:20:30.000Z"},
      {"2024-02-29T10:20:30.5-05:00", "2024-02-29T10:20:30.500-05:00"},
      {"2024-02-29T10:20:30.123456789+14:00", "2024-02-29T10:20:30.123+14:00"},
      {"2024-02-29T10:20:30", "2024-02-29T10:20:30.000Z"},
      {"2024-02-29T10:20:30.25", "2024-02-29T10:20:30.250Z"},
      {"2024-02-29T10:20Z", "2024-02-29T10:20:00.000Z"},
      {"2024-02-29T10:20", "2024-02-29T10:20:00.000Z"},
      {"2024-02-29 10:20:30", "2024-02-29T10:20:30.000Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {"", "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto t = DateTime::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->String(), c.written) << c.text;
  }
  // Empty text means the Unix epoch, which is a set value. Unset is the first instant of year 1
  // instead, so the two must not be confused.
  auto epoch = DateTime::Parse("");
  EXPECT_FALSE(epoch->IsUnset());
  EXPECT_EQ(epoch->UnixSeconds(), 0);
  EXPECT_TRUE(DateTime::Parse("0001-01-01T00:00:00Z")->IsUnset());
  // The offset is kept; the instant is the same.
  auto a = DateTime::Parse("2024-01-01T01:00:00+01:00");
  auto b = DateTime::Parse("2024-01-01T00:00:00Z");
  EXPECT_EQ(a->UnixSeconds(), b->UnixSeconds());
  EXPECT_EQ(a->OffsetSeconds(), 3600);
}

TEST(DateTimeTest, RefusesOtherTexts) {
  // Many of these are one step away from an accepted form: nine fraction digits are read, ten are
  // refused.
  const std::string_view cases[] = {
      "2024-02-30T10:20:30Z",         // no such day
      "2023-02-29T10:20:30Z",         // not a leap year
      "2024-13-01T10:20:30Z",         //
      "2024-01-01T24:00:00Z",         //
      "2024-01-01T10:60:00Z",         //
      "2024-01-01T10:20:60Z",         //
      "2024-01-01",                   // a date alone
      "2024-01-01T10:20:30+01",       // offset without minutes
      "2024-01-01T10:20:30+0100",     // no colon needs three or six fraction digits
      "2024-01-01T10:20:30.12+0100",  //
      "2024-01-01T10:20+01:00",       // hours and minutes take only Z
      "2024-01-01 10:20:30Z",         // the blank form has no zone
      "2024-01-01 10:20",             //
      "2024-01-01T10:20:30.Z",        // empty fraction
      "2024-01-01T10:20:30.1234567890Z",
      "2024-01-01T10:20:30Zjunk",  //
      "yesterday",                 //
  };
  for (auto text : cases) EXPECT_FALSE(DateTime::Parse(text).has_value()) << text;
}

TEST(DateTimeTest, WritesInItsOwnZone) {
  EXPECT_EQ(DateTime().String(), "0001-01-01T00:00:00.000Z");
  // The nanoseconds count forward from the second, so this is one nanosecond before the epoch.
  // Cutting gives .999, where rounding would have moved the result into 1970.
  EXPECT_EQ(DateTime::FromUnix(-1, 999999999).String(), "1969-12-31T23:59:59.999Z");
  // The minus sign covers hours and minutes together: 34200 seconds before midnight is 14:30 on
  // the previous day.
  EXPECT_EQ(DateTime::FromUnix(0, 0, -(9 * 3600 + 30 * 60)).String(),
            "1969-12-31T14:30:00.000-09:30");
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto t = DateTime::FromTimePoint(tp);
  EXPECT_EQ(t.String(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(t.TimePoint(), tp);
}

// This check is stricter than Parse, which also accepts a text without a zone. It refuses years of
// five digits as well, and the validation of date-times elsewhere depends on that limit.
TEST(DateTimeTest, Rfc3339Check) {
  EXPECT_TRUE(DateTime::IsRFC3339("2024-01-01T10:20:30.123Z"));
  EXPECT_TRUE(DateTime::IsRFC3339("2024-01-01T10:20:30+01:00"));
  EXPECT_FALSE(DateTime::IsRFC3339("2024-01-01T10:20:30"));
  EXPECT_FALSE(DateTime::IsRFC3339("10000-01-01T10:20:30.000Z"));
  EXPECT_FALSE(DateTime::IsRFC3339("2024-01-01 10:20:30Z"));
}

}  // namespace
}  // namespace tavix::models
