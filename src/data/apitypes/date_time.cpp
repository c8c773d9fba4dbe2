#include "data/apitypes/date_time.h"

#include <fmt/format.h>

#include <optional>

namespace tavix::models {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A left-to-right reader over the text.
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
    if (pos_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // A run of digits as nanoseconds; the count of digits read.
  size_t Fraction(int32_t* nanos) {
    size_t n = 0;
    int64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (n < 9) v = v * 10 + (s_[pos_] - '0');
      ++n, ++pos_;
    }
    for (size_t i = n; i < 9; ++i) v *= 10;
    *nanos = static_cast<int32_t>(v);
    return n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class Zone { kNone, kZ, kColon, kNoColon };

struct Parsed {
  int64_t year;
  int month, day, hour, minute, second = 0;
  int32_t nanos = 0;
  size_t fraction_digits = 0;
  bool has_seconds = false;
  bool has_fraction = false;
  char separator;
  Zone zone = Zone::kNone;
  int32_t offset = 0;
};

std::optional<Parsed> Scan(std::string_view text) {
  Scanner sc(text);
  Parsed p{};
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
  if (sc.Eat(':')) {
    auto s = sc.Digits(2);
    if (!s) return std::nullopt;
    p.second = *s;
    p.has_seconds = true;
    if (sc.Eat('.')) {
      p.has_fraction = true;
      p.fraction_digits = sc.Fraction(&p.nanos);
      if (p.fraction_digits == 0 || p.fraction_digits > 9) return std::nullopt;
    }
  }
  if (sc.Eat('Z')) {
    p.zone = Zone::kZ;
  } else if (sc.Peek('+') || sc.Peek('-')) {
    int sign = sc.Eat('-') ? -1 : (sc.Eat('+'), 1);
    auto oh = sc.Digits(2);
    if (!oh) return std::nullopt;
    p.zone = sc.Eat(':') ? Zone::kColon : Zone::kNoColon;
    auto om = sc.Digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    p.offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!sc.Done()) return std::nullopt;
  if (p.month < 1 || p.month > 12 || p.day < 1 ||
      static_cast<unsigned>(p.day) > DaysInMonth(p.year, p.month) || p.hour > 23 || p.minute > 59 ||
      p.second > 59) {
    return std::nullopt;
  }
  return p;
}

// Which of the accepted forms the scanned text is in.
bool Accepted(const Parsed& p) {
  if (p.separator == ' ') return p.has_seconds && p.zone == Zone::kNone;
  if (!p.has_seconds) return p.zone == Zone::kNone || p.zone == Zone::kZ;
  if (p.zone == Zone::kNoColon) {
    return p.fraction_digits == 3 || p.fraction_digits == 6;
  }
  return true;
}

}  // namespace

DateTime DateTime::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  DateTime t;
  t.unix_seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_seconds_ = offset_seconds;
  return t;
}

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) rem += 1000000000, --s;
  return FromUnix(s, static_cast<int32_t>(rem), offset_seconds);
}

std::chrono::system_clock::time_point DateTime::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds_) + std::chrono::nanoseconds(nanos_)));
}

Result<DateTime> DateTime::Parse(std::string_view text) {
  if (text.empty()) return FromUnix(0);
  auto p = Scan(text);
  if (!p || !Accepted(*p)) return Failf("parsing time \"{}\" as a date-time failed", text);
  int64_t local = DaysFromCivil(p->year, p->month, p->day) * 86400 + p->hour * 3600 +
                  p->minute * 60 + p->second;
  return FromUnix(local - p->offset, p->nanos, p->offset);
}

bool DateTime::IsRFC3339(std::string_view text) {
  auto p = Scan(text);
  return p && p->separator == 'T' && p->has_seconds &&
         (p->zone == Zone::kZ || p->zone == Zone::kColon);
}

std::string DateTime::String() const {
  int64_t local = unix_seconds_ + offset_seconds_;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) secs += 86400, --days;
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month,
                                c.day, secs / 3600, secs / 60 % 60, secs % 60, nanos_ / 1000000);
  if (offset_seconds_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_;
    out +=
        fmt::format("{}{:02d}:{:02d}", offset_seconds_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace tavix::models
