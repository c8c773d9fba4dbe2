// Cron specifications: next activations as local wall times from fixed
// moments, refusals, and the changes of offset in Europe/Berlin. CTest runs
// this file once per time zone (UTC, Asia/Kolkata, Europe/Berlin).
#include "lib/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "data/po/import_options.h"

namespace tavix::cron {
namespace TAVIX_TEST_UNIT {

// Turns a local wall time into an instant in the zone the process runs in. The tm fields count
// years from 1900 and months from 0, so 2024-05-15 is stored as 124, 4, 15. Inputs and expected
// texts are both local, which lets the same table serve each zone.
clock::WallTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // -1 lets mktime work out whether summer time applies on that date; the 0 left by the
  // initialiser would claim standard time and shift summer dates in Berlin by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// The reverse of Local, down to whole seconds. The offset is not part of the text, so the two
// 02:30s of an autumn night in Berlin read the same; a test that must tell them apart compares the
// instants.
std::string Wall(clock::WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Chains Next, feeding each activation back in as the next starting point, so a schedule that
// returned its own starting time would show up as a repeat. Ends early when there is no next
// activation, which leaves a short or empty list.
std::vector<std::string> NextThree(const Schedule& s, clock::WallTime from) {
  std::vector<std::string> out;
  std::optional<clock::WallTime> t = from;
  for (int i = 0; i < 3; ++i) {
    // t holds a value here: it starts from the argument, and the loop ends as soon as Next gives
    // none.
    t = s.Next(*t);
    if (!t) break;
    out.push_back(Wall(*t));
  }
  return out;
}

// Compares the TZ variable as text. An unset TZ gives false, even on a machine whose system zone
// is the wanted one.
bool InZone(const char* zone) {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string(tz) == zone;
}

// 2024-05-15 is a Wednesday.
const clock::WallTime kFrom = Local(2024, 5, 15, 10, 20, 30);

TEST(CronSchedule, NextActivations) {
  struct Case {
    const char* spec;
    std::vector<std::string> want;
  };
  // Steps count from the start of the range, not from the current time: 5/20 in the seconds gives
  // 5, 25 and 45, so from 10:20:30 the next is 10:20:45 and then 10:21:05. Likewise 9-17/4 gives
  // the hours 9, 13 and 17. @every adds to the starting moment instead: 10:20:30 plus 1h30m is
  // 11:50:30.
  const std::vector<Case> cases = {
      {"0 25 14 * * ?", {"2024-05-15 14:25:00", "2024-05-16 14:25:00", "2024-05-17 14:25:00"}},
      {"0 */3 * * * ?", {"2024-05-15 10:21:00", "2024-05-15 10:24:00", "2024-05-15 10:27:00"}},
      {"*/1 * * * * ?", {"2024-05-15 10:20:31", "2024-05-15 10:20:32", "2024-05-15 10:20:33"}},
      {"5/20 * * * * *", {"2024-05-15 10:20:45", "2024-05-15 10:21:05", "2024-05-15 10:21:25"}},
      {"15,45 10 9-17/4 * * *",
       {"2024-05-15 13:10:15", "2024-05-15 13:10:45", "2024-05-15 17:10:15"}},
      // Names in any case; day of month "*" leaves the weekdays alone.
      {"0 0 12 * JUL,dec Mon-FRI",
       {"2024-07-01 12:00:00", "2024-07-02 12:00:00", "2024-07-03 12:00:00"}},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 0 13 * 5", {"2024-05-17 00:00:00", "2024-05-24 00:00:00", "2024-05-31 00:00:00"}},
      {"0 0 0 1-7 * SUN", {"2024-05-19 00:00:00", "2024-05-26 00:00:00", "2024-06-01 00:00:00"}},
      {"0 30 8 ? * 0", {"2024-05-19 08:30:00", "2024-05-26 08:30:00", "2024-06-02 08:30:00"}},
      {"0 0 6 31 * ?", {"2024-05-31 06:00:00", "2024-07-31 06:00:00", "2024-08-31 06:00:00"}},
      {"0 0 0 29 2 ?", {"2028-02-29 00:00:00", "2032-02-29 00:00:00", "2036-02-29 00:00:00"}},
      {"@hourly", {"2024-05-15 11:00:00", "2024-05-15 12:00:00", "2024-05-15 13:00:00"}},
      {"@daily", {"2024-05-16 00:00:00", "2024-05-17 00:00:00", "2024-05-18 00:00:00"}},
      {"@midnight", {"2024-05-16 00:00:00", "2024-05-17 00:00:00", "2024-05-18 00:00:00"}},
      {"@weekly", {"2024-05-19 00:00:00", "2024-05-26 00:00:00", "2024-06-02 00:00:00"}},
      {"@monthly", {"2024-06-01 00:00:00", "2024-07-01 00:00:00", "2024-08-01 00:00:00"}},
      {"@yearly", {"2025-01-01 00:00:00", "2026-01-01 00:00:00", "2027-01-01 00:00:00"}},
      {"@annually", {"2025-01-01 00:00:00", "2026-01-01 00:00:00", "2027-01-01 00:00:00"}},
      {"@every 1h30m", {"2024-05-15 11:50:30", "2024-05-15 13:20:30", "2024-05-15 14:50:30"}},
      {"@every 45s", {"2024-05-15 10:21:15", "2024-05-15 10:22:00", "2024-05-15 10:22:45"}},
      {"0 0 0 30 2 *", {}},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
    // The specification for 30 February parses, yet has no activation, so its expected list is
    // empty.
    EXPECT_EQ(NextThree(**s, kFrom), c.want) << c.spec;
  }
}

TEST(CronSchedule, ScheduleCodesOfTheImportSettings) {
  // The expression is anchored at the local moment of saving: 10:20.
  std::tm local{};
  time_t t = std::chrono::system_clock::to_time_t(kFrom);
  localtime_r(&t, &local);
  struct Case {
    int64_t code;
    const char* spec;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {1, "0 20 */1 * * ?", {"2024-05-15 11:20:00", "2024-05-15 12:20:00", "2024-05-15 13:20:00"}},
      {2, "0 20 */2 * * ?", {"2024-05-15 12:20:00", "2024-05-15 14:20:00", "2024-05-15 16:20:00"}},
      {3, "0 20 */3 * * ?", {"2024-05-15 12:20:00", "2024-05-15 15:20:00", "2024-05-15 18:20:00"}},
      {4, "0 20 */4 * * ?", {"2024-05-15 12:20:00", "2024-05-15 16:20:00", "2024-05-15 20:20:00"}},
      {5, "0 20 */5 * * ?", {"2024-05-15 15:20:00", "2024-05-15 20:20:00", "2024-05-16 00:20:00"}},
      {6, "0 20 */6 * * ?", {"2024-05-15 12:20:00", "2024-05-15 18:20:00", "2024-05-16 00:20:00"}},
      {7, "0 20 10 * * ?", {"2024-05-16 10:20:00", "2024-05-17 10:20:00", "2024-05-18 10:20:00"}},
      {8, "0 20 */12 * * ?", {"2024-05-15 12:20:00", "2024-05-16 00:20:00", "2024-05-16 12:20:00"}},
      {9, "0 20 10 1/2 * ?", {"2024-05-17 10:20:00", "2024-05-19 10:20:00", "2024-05-21 10:20:00"}},
      {99, "0 */3 * * * ?", {"2024-05-15 10:21:00", "2024-05-15 10:24:00", "2024-05-15 10:27:00"}},
  };
  for (const auto& c : cases) {
    auto expr = po::ScheduleCronExpression(c.code, local);
    EXPECT_EQ(expr.spec, c.spec) << c.code;
    EXPECT_EQ(expr.one_shot, 0);
    auto s = Parse(expr.spec);
    ASSERT_TRUE(s) << expr.spec << ": " << s.error().Text();
    EXPECT_EQ(NextThree(**s, kFrom), c.want) << c.code;
  }
  EXPECT_EQ(po::ScheduleCronExpression(-1, local).spec, "");
}

TEST(CronSchedule, RefusalsNameTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {"0 * * * *", "expected 6 fields"},
      {"0 0 0 * * * *", "expected 6 fields"},
      {"", "expected 6 fields"},
      {"60 * * * * *", "second field: 60 is outside 0-59"},
      {"0 60 * * * *", "minute field"},
      {"0 0 24 * * *", "hour field"},
      {"0 0 0 0 * *", "day of month field"},
      {"0 0 0 * 13 *", "month field"},
      {"0 0 0 * * 7", "day of week field"},
      {"*/0 * * * * *", "second field: step must be above 0"},
      {"0 0 ? * * *", "hour field: \"?\" only in the day fields"},
      {"0 0 0 * * 5-2", "day of week field: range 5-2 is reversed"},
      {"0 0 0 * FOO *", "month field: unknown name \"FOO\""},
      {"0 0 0 * * FUNDAY", "day of week field: unknown name"},
      {"0 x * * * *", "minute field: \"x\" is not a number"},
      {"0 1,,2 * * * *", "minute field: empty value"},
      {"@fortnightly", "unknown descriptor"},
      {"@every 0s", "@every"},
      {"@every 5d", "@every: bad duration"},
  };
  for (const auto& [spec, want] : cases) {
    auto s = Parse(spec);
    ASSERT_FALSE(s) << spec;
    // A piece of the message is enough, so some rows fix only the field's name and others the full
    // reason.
    EXPECT_NE(s.error().Text().find(want), std::string::npos) << spec << ": " << s.error().Text();
  }
}

TEST(CronSchedule, BerlinChangesOfOffset) {
  if (!InZone("Europe/Berlin")) GTEST_SKIP() << "needs TZ=Europe/Berlin";
  auto s = Parse("0 30 2 * * *");
  ASSERT_TRUE(s);
  // 2024-03-31 02:30 does not exist: that day has no run.
  EXPECT_EQ(NextThree(**s, Local(2024, 3, 30, 12, 0, 0)),
            (std::vector<std::string>{"2024-04-01 02:30:00", "2024-04-02 02:30:00",
                                      "2024-04-03 02:30:00"}));
  // 2024-10-27 02:30 happens twice: it runs once.
  EXPECT_EQ(NextThree(**s, Local(2024, 10, 26, 12, 0, 0)),
            (std::vector<std::string>{"2024-10-27 02:30:00", "2024-10-28 02:30:00",
                                      "2024-10-29 02:30:00"}));
  auto half = Parse("0 */30 * * * *");
  ASSERT_TRUE(half);
  // Before the clocks go back, 01:50 and the first 02:30 are at UTC+2, while 03:00 is at UTC+1. In
  // UTC, b is 00:30 and c is 02:00, which gives the 90 minutes.
  clock::WallTime from = Local(2024, 10, 27, 1, 50, 0);
  auto a = (*half)->Next(from);
  auto b = (*half)->Next(*a);
  auto c = (*half)->Next(*b);
  EXPECT_EQ(Wall(*a), "2024-10-27 02:00:00");
  EXPECT_EQ(Wall(*b), "2024-10-27 02:30:00");
  EXPECT_EQ(Wall(*c), "2024-10-27 03:00:00");
  EXPECT_EQ(*b - *a, std::chrono::minutes(30));
  EXPECT_EQ(*c - *b, std::chrono::minutes(90));  // the repeated hour is not run again
  auto spring = Parse("0 */30 * * * *");
  // 01:45 is at UTC+1 and 03:00 at UTC+2, so in UTC the step goes from 00:45 to 01:00. The 02:00
  // and 02:30 slots do not exist that night, and 03:00 is the next half hour that does.
  auto d = (*spring)->Next(Local(2024, 3, 31, 1, 45, 0));
  EXPECT_EQ(Wall(*d), "2024-03-31 03:00:00");
  EXPECT_EQ(*d - Local(2024, 3, 31, 1, 45, 0), std::chrono::minutes(15));
}

}  // namespace
}  // namespace tavix::cron
