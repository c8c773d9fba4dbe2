/*
 * Reads date-time text into fields and writes wall times and offsets back as text. ScanDateTime
 * walks the text once with a Scanner, recording which optional parts were present, and checks the
 * calendar and clock ranges at the end. The conversions to seconds rely on those checked fields,
 * and leave the zone to be handled apart from the wall time.
 */
#include "lib/timefmt/date_time_text.h"

#include <fmt/format.h>

#include <chrono>

namespace tavix::timefmt {
namespace {

// A left-to-right reader of fixed-width digits and literal characters.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  std::optional<int> Digits(size_t n) {
    // On failure the position stays where it was, since it moves on after all n digits have been
    // accepted.
    if (pos_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // One to nine digits as nanoseconds, with the count of digits read.
  std::optional<std::pair<int32_t, size_t>> Fraction() {
    size_t n = 0;
    int32_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Nine digits make at most 999999999, which fits an int32_t; a tenth digit fails the scan
      // instead of being cut off.
      if (++n > 9) return std::nullopt;
      v = v * 10 + (s_[pos_++] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" reads as 25 with n = 2, and seven more factors of ten give
    // 250000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    return std::make_pair(v, n);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

}  // namespace

int64_t DateTimeFields::LocalSeconds() const {
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Days since the epoch times 86400, plus the time of day: 1970-01-02T01:00:00 gives 86400 + 3600
  // = 90000. The 64-bit factor keeps distant years from overflowing.
  return sys_days(ymd).time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 +
         second;
}

bool DateTimeFields::IsRfc3339() const {
  return separator == 'T' && has_seconds && (zone == Zone::kZ || zone == Zone::kColon);
}

std::optional<DateTimeFields> ScanDateTime(std::string_view text) {
  Scanner sc(text);
  DateTimeFields p;
  auto y = sc.Digits(4);
  if (!y || !sc.Eat('-')) return std::nullopt;
  auto mo = sc.Digits(2);
  if (!mo || !sc.Eat('-')) return std::nullopt;
  auto d = sc.Digits(2);
  if (!d) return std::nullopt;
  if (sc.Eat('T')) {
    p.separator = 'T';
  } else if (sc.Eat(' ')) {
    p.separator = ' ';
  } else {
    return std::nullopt;
  }
  auto h = sc.Digits(2);
  if (!h || !sc.Eat(':')) return std::nullopt;
  auto mi = sc.Digits(2);
  if (!mi) return std::nullopt;
  p.year = *y, p.month = *mo, p.day = *d, p.hour = *h, p.minute = *mi;
  // Seconds are optional, and a fraction is looked for after seconds alone, so "12:30.5" fails at
  // the final Done check.
  if (sc.Eat(':')) {
    auto s = sc.Digits(2);
    if (!s) return std::nullopt;
    p.second = *s;
    p.has_seconds = true;
    if (sc.Eat('.')) {
      auto f = sc.Fraction();
      if (!f) return std::nullopt;
      p.nanos = f->first;
      p.fraction_digits = f->second;
    }
  }
  if (sc.Eat('Z')) {
    p.zone = Zone::kZ;
  } else if (sc.Peek('+') || sc.Peek('-')) {
    // Either branch consumes the sign; the comma expression eats the "+" and yields 1.
    const int sign = sc.Eat('-') ? -1 : (sc.Eat('+'), 1);
    auto oh = sc.Digits(2);
    if (!oh) return std::nullopt;
    p.zone = sc.Eat(':') ? Zone::kColon : Zone::kNoColon;
    auto om = sc.Digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    p.offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!sc.Done()) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  // The day can be judged only with its month and year: 2023-02-29 is refused, 2024-02-29 passes.
  // A second of 60 is refused too, so leap seconds do not scan.
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return p;
}

std::string WallText(int64_t local_seconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds(local_seconds)};
  // floor keeps the time of day non-negative before 1970: -1 falls on day -1 with 86399 seconds
  // left, giving 1969-12-31T23:59:59.
  const sys_days days_part = floor<days>(local);
  const year_month_day ymd{days_part};
  const hh_mm_ss<seconds> tod{local - days_part};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::string OffsetText(int32_t offset_seconds) {
  if (offset_seconds == 0) return "Z";
  const int32_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // The sign is written apart from the absolute value, so -1800 becomes "-00:30" and does not lose
  // its minus with the zero hour. Seconds beyond a whole minute are dropped.
  return fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace tavix::timefmt
