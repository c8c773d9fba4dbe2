/*
 * Pins down the text forms of durations and instants in both directions, including rounding, range
 * limits and exact error messages. Durations are nanosecond counts written in the ISO 8601 style.
 * Instants are given as Unix seconds, nanoseconds and a zone offset, and the tests set the relaxed
 * form, which rounds and drops the zone, against the plain and builder forms, which keep it.
 */
#include "lib/saml/time.h"

#include <gtest/gtest.h>

namespace tavix::saml {
namespace TAVIX_TEST_UNIT {

// Both units count nanoseconds, so the tables can add them to plain numbers such as 120000000 for
// 0.12 seconds.
constexpr int64_t kS = Duration::kSecond;
constexpr int64_t kH = Duration::kHour;

TEST(DurationTest, WritesHoursMinutesAndSecondsWithoutDays) {
  // Hours are the largest unit written, so two days stay "PT48H". Units that are zero are left out
  // and a fraction loses its trailing zeros: 25 hours, 61 seconds and 0.12 seconds become 25H, 1M
  // and 1.12S. Zero gives an empty text rather than "PT0S".
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, ""},
      {48 * kH, "PT48H"},
      {90 * kS, "PT1M30S"},
      {kS + kS / 2, "PT1.5S"},
      {90 * 60 * kS, "PT1H30M"},
      {-kH, "-PT1H"},
      {1, "PT0.000000001S"},
      {25 * kH + 61 * kS + 120000000, "PT25H1M1.12S"},
      {INT64_MIN, "-PT2562047H47M16.854775808S"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(Duration{nanos}.MarshalText(), text) << nanos;
    // Zero is skipped because its text is empty, and an empty text is refused when read, as the
    // next test shows.
    if (!text.empty() && nanos != INT64_MIN) {  // its magnitude is past the range
      auto back = Duration::UnmarshalText(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
      EXPECT_EQ(back->nanos, nanos) << text;
    }
  }
}

TEST(DurationTest, ReadsDatedPartsAndFailsWithTheirMessages) {
  // A year counts as 365 days and a month as 30. M means months before the T and minutes after it.
  // Digits past the ninth decimal are cut, not rounded: 1.1234567899 seconds keep 123456789
  // nanoseconds.
  const std::pair<std::string_view, int64_t> good[] = {
      {"P1Y", 365 * 24 * kH},
      {"P1M", 30 * 24 * kH},
      {"P2D", 48 * kH},
      {"PT0.5S", kS / 2},
      {"-PT1H", -kH},
      {"P1DT1H", 25 * kH},
      {"PT1.1234567899S", kS + 123456789},
  };
  for (const auto& [text, nanos] : good) {
    auto d = Duration::UnmarshalText(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Text();
    EXPECT_EQ(d->nanos, nanos) << text;
  }
  // An absent text reads as zero, whereas an empty one is an error in the table below.
  EXPECT_EQ(Duration::UnmarshalText(std::nullopt)->nanos, 0);

  // A text of the wrong shape yields just the text, while a number that is too large also names
  // its unit. The years value does not fit 64 bits by itself; the months and hours values do, and
  // overflow when converted to nanoseconds.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"P", "invalid duration (P)"},
      {"PT", "invalid duration (PT)"},
      {"", "invalid duration ()"},
      {"1H", "invalid duration (1H)"},
      {"PT1X", "invalid duration (PT1X)"},
      {"PT1.S", "invalid duration (PT1.S)"},
      {"P99999999999999999999Y",
       "invalid duration years (P99999999999999999999Y): value out of range"},
      {"P99999999999M", "invalid duration months (P99999999999M): value out of range"},
      {"PT9999999999999H", "invalid duration hours (PT9999999999999H): value out of range"},
      {"PT99999999999999999999S",
       "invalid duration seconds (PT99999999999999999999S): value out of range"},
  };
  for (const auto& [text, message] : bad) {
    auto d = Duration::UnmarshalText(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Text(), message);
  }
}

// The offset is in seconds east of UTC. It changes how the instant is written and not which moment
// it is.
Instant At(int64_t unix, int32_t nanos = 0, int32_t offset = 0) {
  return Instant::FromUnix(unix, nanos, offset);
}

constexpr int64_t k20240501T10 = 1714557600;  // 2024-05-01T10:00:00Z

TEST(RelaxedTimeTest, WritesMillisecondsInUtc) {
  // Rounds to the nearest millisecond: 123456789 nanoseconds give .123, while 999500000 round to
  // 1000 milliseconds and carry into the seconds.
  const std::pair<Instant, std::string_view> cases[] = {
      {At(k20240501T10), "2024-05-01T10:00:00Z"},
      {At(k20240501T10, 120000000), "2024-05-01T10:00:00.12Z"},
      {At(k20240501T10, 123456789), "2024-05-01T10:00:00.123Z"},
      {At(k20240501T10, 999500000), "2024-05-01T10:00:01Z"},    // rounds up into the next second
      {At(k20240501T10, 0, 2 * 3600), "2024-05-01T10:00:00Z"},  // the zone is dropped
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(RelaxedTime{t}.String(), text);
}

TEST(RelaxedTimeTest, ReadsThreeFormsRoundedToTheMillisecond) {
  // Accepts Z, no zone at all, which is read as UTC, and a numeric offset. Half a millisecond,
  // .0005, rounds up to one. An empty text gives the default Instant and no error.
  const std::pair<std::string_view, Instant> cases[] = {
      {"2024-05-01T10:00:00Z", At(k20240501T10)},
      {"2024-05-01T10:00:00", At(k20240501T10)},
      {"2024-05-01T10:00:00.1234567Z", At(k20240501T10, 123000000)},
      {"2024-05-01T10:00:00.0005", At(k20240501T10, 1000000)},
      {"2024-05-01T12:00:00+02:00", At(k20240501T10, 0, 7200)},
      {"", Instant()},
  };
  for (const auto& [text, t] : cases) {
    auto r = RelaxedTime::UnmarshalText(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Text();
    // Seconds and nanoseconds are compared and the offset is not, so 12:00 at +02:00 matches 10:00
    // UTC by its moment.
    EXPECT_EQ(r->value.UnixSeconds(), t.UnixSeconds()) << text;
    EXPECT_EQ(r->value.Nanos(), t.Nanos()) << text;
  }
  // Each text breaks one rule: no time, a space for the T, no seconds, ten decimals, month 13, an
  // offset without a colon, and no date at all.
  for (std::string_view bad :
       {"2024-05-01", "2024-05-01 10:00:00", "2024-05-01T10:00Z", "2024-05-01T10:00:00.1234567890Z",
        "2024-13-01T10:00:00Z", "2024-05-01T10:00:00+0200", "yesterday"}) {
    auto r = RelaxedTime::UnmarshalText(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(),
              fmt::format("parsing time \"{}\" as RFC 3339: not an RFC 3339 time", bad));
  }
}

TEST(InstantTextTest, PlainAndBuilderFormsKeepTheirZone) {
  // Ten o'clock UTC seen from five hours west, so both texts must show 05:00 together with the
  // offset.
  const Instant t = At(k20240501T10, 123456780, -5 * 3600);
  EXPECT_EQ(PlainInstantText(t), "2024-05-01T05:00:00.12345678-05:00");
  EXPECT_EQ(BuilderInstantText(t), "2024-05-01T05:00:00.123-05:00");  // truncated, not rounded
  // RelaxedTime would carry this value into the next second; the builder form must stay at .999.
  EXPECT_EQ(BuilderInstantText(At(k20240501T10, 999999999)), "2024-05-01T10:00:00.999Z");
  auto back = ParsePlainInstant(PlainInstantText(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // The same text without a zone is accepted by RelaxedTime. The plain form insists on one.
  EXPECT_FALSE(ParsePlainInstant("2024-05-01T10:00:00").has_value());
}

}  // namespace
}  // namespace tavix::saml
