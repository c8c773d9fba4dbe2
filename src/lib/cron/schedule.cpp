/*
 * Turns cron text into schedules that compute their next activation. Parsing splits the text at
 * blanks, expands descriptors to the six-field form and reduces each field to a set of allowed
 * numbers, or reads @every as a plain interval. The six-field schedule then searches forward: it
 * walks calendar days, tests each against the day and month sets, tries the allowed wall times in
 * order and converts them to instants through the local time zone.
 */
#include "lib/cron/schedule.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace tavix::cron {
namespace {

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const char* const* names;  // names of min, min+1, ...; null when the field has none
  bool day_field;            // takes "?"
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// The order is that of the specification text and of the indices into f_: 0 second, 1 minute, 2
// hour, 3 day of month, 4 month, 5 day of week.
constexpr FieldSpec kFields[6] = {
    {"second", 0, 59, nullptr, false},    {"minute", 0, 59, nullptr, false},
    {"hour", 0, 23, nullptr, false},      {"day of month", 1, 31, nullptr, true},
    {"month", 1, 12, kMonthNames, false}, {"day of week", 0, 6, kDayNames, true},
};

using Bits = std::bitset<60>;

// The largest value in any field is 59, so 60 bits hold each value at its own index.
struct Field {
  Bits bits;
  bool any = false;  // "*" or "?"
};

// Names match whole and in any case, and count from the field's minimum: "mon" is index 1 of the
// days, giving 0 + 1 = 1, while "jan" is index 0 of the months, giving 1 + 0 = 1.
Result<int> ParseValue(const FieldSpec& f, std::string_view text) {
  if (text.empty()) return Failf("{} field: empty value", f.name);
  if (f.names != nullptr && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i <= f.max - f.min; ++i) {
      if (upper == f.names[i]) return f.min + i;
    }
    return Failf("{} field: unknown name \"{}\"", f.name, text);
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Failf("{} field: \"{}\" is not a number", f.name, text);
  }
  if (v < f.min || v > f.max) {
    return Failf("{} field: {} is outside {}-{}", f.name, v, f.min, f.max);
  }
  return v;
}

// Adds the values of one list item to out, so the items of a list form a union. The step is cut
// off first, which leaves a star, a range or a single value.
Status ParsePart(const FieldSpec& f, std::string_view part, Field& out) {
  int step = 1;
  bool stepped = false;
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    std::string_view step_text = part.substr(slash + 1);
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size()) {
      return Failf("{} field: bad step \"{}\"", f.name, step_text);
    }
    if (step <= 0) return Failf("{} field: step must be above 0", f.name);
    stepped = true;
    part = part.substr(0, slash);
  }
  int lo = f.min;
  int hi = f.max;
  if (part == "*" || part == "?") {
    if (part == "?" && !f.day_field) return Failf("{} field: \"?\" only in the day fields", f.name);
    if (!stepped) out.any = true;
  } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
    auto a = ParseValue(f, part.substr(0, dash));
    if (!a) return Fail(a.error());
    auto b = ParseValue(f, part.substr(dash + 1));
    if (!b) return Fail(b.error());
    // Ranges do not wrap: SAT-SUN is 6-0 and is refused.
    if (*a > *b) return Failf("{} field: range {} is reversed", f.name, part);
    lo = *a;
    hi = *b;
  } else {
    auto a = ParseValue(f, part);
    if (!a) return Fail(a.error());
    lo = *a;
    hi = stepped ? f.max : *a;  // "a/N" runs from a to the field's end
  }
  // For seconds, "10/20" gives lo 10 and hi 59 and sets 10, 30 and 50; a plain value has lo equal
  // to hi and sets one bit.
  for (int v = lo; v <= hi; v += step) out.bits.set(static_cast<size_t>(v));
  return Ok();
}

Result<Field> ParseField(const FieldSpec& f, std::string_view text) {
  Field out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // An empty item, as after the comma in "1,", reaches ParseValue and is refused there.
    auto st = ParsePart(f, part, out);
    if (!st) return Fail(st.error());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string_view> SplitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

clock::WallTime FromTimeT(time_t t) { return std::chrono::system_clock::from_time_t(t); }

// Floor rather than truncation keeps times before the epoch in order: -0.5 s becomes -1, not 0.
time_t WholeSeconds(clock::WallTime t) {
  return static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

class specSchedule final : public Schedule {
 public:
  explicit specSchedule(std::array<Field, 6> f) : f_(f) {}

  std::optional<clock::WallTime> Next(clock::WallTime after) const override {
    time_t from = WholeSeconds(after);
    std::tm start{};
    localtime_r(&from, &start);
    // Walk the calendar day by day from the day of `after`, for up to five
    // years, trying the wall times of each matching day in order.
    std::tm day{};
    day.tm_year = start.tm_year;
    day.tm_mon = start.tm_mon;
    day.tm_mday = start.tm_mday;
    // At most 1832 days are tried, so a date that does not exist, such as 30 February, ends in no
    // result rather than an endless search.
    for (int d = 0; d < 366 * 5 + 2; ++d) {
      std::tm probe = day;
      probe.tm_mday += d;
      probe.tm_hour = 12;  // noon is never skipped by a change of offset
      probe.tm_isdst = -1;
      // mktime carries an overflowing day into the next month, 32 January becoming 1 February, and
      // fills in tm_wday and tm_yday, which the tests below read.
      mktime(&probe);
      if (!DayMatches(probe)) continue;
      bool first_day = probe.tm_year == start.tm_year && probe.tm_yday == start.tm_yday;
      for (int h = 0; h < 24; ++h) {
        if (!f_[2].bits.test(static_cast<size_t>(h))) continue;
        if (first_day && h < start.tm_hour) continue;
        for (int m = 0; m < 60; ++m) {
          if (!f_[1].bits.test(static_cast<size_t>(m))) continue;
          if (first_day && h == start.tm_hour && m < start.tm_min) continue;
          for (int s = 0; s < 60; ++s) {
            if (!f_[0].bits.test(static_cast<size_t>(s))) continue;
            // Seconds use <= where hours and minutes use <, so `after` itself is not returned. The
            // skip goes by wall time, so a time that has just fired in a repeated hour is not
            // tried again for its second showing.
            if (first_day && h == start.tm_hour && m == start.tm_min && s <= start.tm_sec) {
              continue;
            }
            if (auto t = Instant(probe, h, m, s, from)) return FromTimeT(*t);
          }
        }
      }
    }
    return std::nullopt;
  }

 private:
  bool DayMatches(const std::tm& t) const {
    if (!f_[4].bits.test(static_cast<size_t>(t.tm_mon + 1))) return false;
    bool dom = f_[3].bits.test(static_cast<size_t>(t.tm_mday));
    bool dow = f_[5].bits.test(static_cast<size_t>(t.tm_wday));
    // A field with any set has all its bits set, so && leaves the decision to the other one: day
    // of month 13 with weekday "*" means the 13th. With both restricted, 13 and FRI match every
    // 13th and every Friday.
    if (f_[3].any || f_[5].any) return dom && dow;
    return dom || dow;
  }

  // The earliest instant after `from` at which the local clock shows that
  // wall time on the day; none when it never does (skipped by a change to
  // summer time). A wall time shown twice (the change back) gives its first
  // showing still to come.
  static std::optional<time_t> Instant(const std::tm& day, int h, int m, int s, time_t from) {
    std::optional<time_t> best;
    // Both settings are tried because a wall time may exist under either or both. Reading the
    // instant back rejects a wrong guess: 09:00 in winter taken as summer time reads back as
    // 08:00.
    for (int isdst : {1, 0}) {
      std::tm want = day;
      want.tm_hour = h;
      want.tm_min = m;
      want.tm_sec = s;
      want.tm_isdst = isdst;
      time_t t = mktime(&want);
      if (t == static_cast<time_t>(-1) || t <= from) continue;
      std::tm back{};
      localtime_r(&t, &back);
      if (back.tm_mday != day.tm_mday || back.tm_hour != h || back.tm_min != m ||
          back.tm_sec != s) {
        continue;
      }
      if (!best || t < *best) best = t;
    }
    return best;
  }

  std::array<Field, 6> f_;
};

class everySchedule final : public Schedule {
 public:
  explicit everySchedule(std::chrono::seconds every) : every_(every) {}
  // The fraction is dropped before adding: 10:00:00.7 with 90 s gives 10:01:30. ParseEvery lets
  // through no interval below one second, so the result is still later than `after`.
  std::optional<clock::WallTime> Next(clock::WallTime after) const override {
    return FromTimeT(WholeSeconds(after)) + every_;
  }

 private:
  std::chrono::seconds every_;
};

// Sums pairs of number and unit, in any order: "1h30m" gives 3600 + 30 * 60 = 5400 seconds.
Result<SchedulePtr> ParseEvery(std::string_view text) {
  if (text.empty()) return Fail("@every: missing duration");
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Refuses a unit without digits and digits without a unit, so a bare "90" fails.
    if (j == i || j == text.size()) return Failf("@every: bad duration \"{}\"", text);
    int64_t n = 0;
    std::from_chars(text.data() + i, text.data() + j, n);
    switch (text[j]) {
      case 'h':
        total += n * 3600;
        break;
      case 'm':
        total += n * 60;
        break;
      case 's':
        total += n;
        break;
      default:
        return Failf("@every: bad duration \"{}\"", text);
    }
    i = j + 1;
  }
  if (total <= 0) return Failf("@every: duration \"{}\" is not above zero", text);
  return SchedulePtr(std::make_shared<everySchedule>(std::chrono::seconds(total)));
}

Result<SchedulePtr> ParseFields(std::string_view spec) {
  auto parts = SplitBlank(spec);
  if (parts.size() != 6) {
    return Failf("expected 6 fields (second minute hour day-of-month month day-of-week), found {}",
                 parts.size());
  }
  std::array<Field, 6> fields;
  for (size_t i = 0; i < 6; ++i) {
    auto f = ParseField(kFields[i], parts[i]);
    if (!f) return Fail(f.error());
    fields[i] = *f;
  }
  return SchedulePtr(std::make_shared<specSchedule>(fields));
}

}  // namespace

Result<SchedulePtr> Parse(std::string_view spec) {
  auto parts = SplitBlank(spec);
  if (!parts.empty() && parts[0].starts_with('@')) {
    std::string_view d = parts[0];
    if (d == "@every") {
      // The duration must be written without blanks, since "@every 1h 30m" splits into three
      // parts.
      if (parts.size() != 2) return Fail("@every: expected one duration");
      return ParseEvery(parts[1]);
    }
    if (parts.size() != 1) return Failf("descriptor {} takes no fields", d);
    if (d == "@yearly" || d == "@annually") return ParseFields("0 0 0 1 1 *");
    if (d == "@monthly") return ParseFields("0 0 0 1 * *");
    if (d == "@weekly") return ParseFields("0 0 0 * * 0");
    if (d == "@daily" || d == "@midnight") return ParseFields("0 0 0 * * *");
    if (d == "@hourly") return ParseFields("0 0 * * * *");
    return Failf("unknown descriptor {}", d);
  }
  return ParseFields(spec);
}

}  // namespace tavix::cron
