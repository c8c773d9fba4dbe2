/*
 * Converts durations and instants to and from their text forms. Durations are a signed count of
 * nanoseconds; instants are Unix seconds plus nanoseconds and the zone offset they were written
 * with. The relaxed, plain and builder forms of an instant share one scanner and one formatter,
 * and differ in whether a zone is required, whether the value is rounded and how many fraction
 * digits are written. Malformed or overflowing text comes back as an error.
 */
#include "lib/saml/time.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <regex>

#include "lib/timefmt/date_time_text.h"

namespace tavix::saml {
namespace {

constexpr int64_t kDay = 24 * Duration::kHour;

// "." and the fraction's leading `digits` digits without trailing zeros, or
// nothing when those are all zero.
std::string Fraction(int32_t nanos, int digits) {
  // Cuts and never rounds. For 120999999 and three digits, the padded text is cut to "120", loses
  // its zero and gives ".12".
  std::string f = fmt::format("{:09d}", nanos).substr(0, static_cast<size_t>(digits));
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}

// Date "T" time, the fraction to `digits` digits, and "Z" or the offset, in
// the instant's own zone.
std::string Format(const Instant& t, int digits) {
  // The offset is added to get wall time: Unix second 0 with offset 3600 is written as 01:00:00
  // followed by that offset.
  return timefmt::WallText(t.UnixSeconds() + t.OffsetSeconds()) + Fraction(t.Nanos(), digits) +
         timefmt::OffsetText(t.OffsetSeconds());
}

// Date "T" time with seconds, up to nine fraction digits, and "Z" or
// "+hh:mm"/"-hh:mm"; with `zone_optional`, no zone at all also reads (UTC).
std::optional<Instant> ScanInstant(std::string_view text, bool zone_optional) {
  auto p = timefmt::ScanDateTime(text);
  if (!p) return std::nullopt;
  // A text without a zone skips the RFC 3339 test, so its "T" separator and seconds are demanded
  // here.
  const bool zone_ok = p->IsRfc3339() || (zone_optional && p->separator == 'T' && p->has_seconds &&
                                          p->zone == timefmt::Zone::kNone);
  if (!zone_ok) return std::nullopt;
  return Instant::FromUnix(p->UnixSeconds(), p->nanos, p->offset);
}

Error RfcError(std::string_view text) {
  return Error::Newf("parsing time {:?} as RFC 3339: not an RFC 3339 time", std::string(text));
}

// A decimal number of \d+ form; fails on overflow.
std::optional<int64_t> ToInt(std::string_view digits) {
  int64_t v = 0;
  // The whole text must be consumed. from_chars would accept a leading minus, so callers pass only
  // digits their pattern matched.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// On false the accumulator may already hold a wrapped sum, so the caller must give up and not use
// it.
bool MulAdd(int64_t& acc, int64_t n, int64_t unit) {
  int64_t part;
  if (__builtin_mul_overflow(n, unit, &part)) return false;
  return !__builtin_add_overflow(acc, part, &acc);
}

}  // namespace

// Zero gives empty text. Hours are the largest unit written, so 90061.5 seconds becomes
// PT25H1M1.5S with no day part.
std::string Duration::MarshalText() const {
  if (nanos == 0) return "";
  std::string out;
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t d = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  if (nanos < 0) out += '-';
  out += "PT";
  uint64_t hours = d / kHour;
  if (hours > 0) out += fmt::format("{}H", hours);
  d %= kHour;
  uint64_t minutes = d / kMinute;
  if (minutes > 0) out += fmt::format("{}M", minutes);
  d %= kMinute;
  uint64_t seconds = d / kSecond;
  uint64_t fraction = d % kSecond;
  // A fraction alone still needs its leading zero: half a second is PT0.5S.
  if (seconds > 0 || fraction > 0) {
    out += fmt::format("{}", seconds);
    if (fraction > 0) {
      std::string f = fmt::format("{:09d}", fraction);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += 'S';
  }
  return out;
}

// No text at all means zero, but text that is present and empty is an error.
Result<Duration> Duration::UnmarshalText(std::optional<std::string_view> text) {
  if (!text) return Duration{};
  static const std::regex kWhole(R"(^(-?)P(?:(\d+)Y)?(?:(\d+)M)?(?:(\d+)D)?(?:T(.+))?$)");
  static const std::regex kTime(R"(^(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?$)");
  const std::string s(*text);
  std::smatch m;
  // The pattern alone would accept a bare "P", hence the length tests. "PT" fails the pattern,
  // since T needs something after it.
  if (!std::regex_match(s, m, kWhole) ||
      (m[2].length() == 0 && m[3].length() == 0 && m[4].length() == 0 && m[5].length() == 0)) {
    return Failf("invalid duration ({})", s);
  }
  const char* kOutOfRange = "value out of range";
  int64_t total = 0;
  const std::pair<int, const char*> dated[] = {{2, "years"}, {3, "months"}, {4, "days"}};
  // Fixed lengths, not calendar ones: P1Y2M is 365 + 60 = 425 days.
  const int64_t units[] = {365 * kDay, 30 * kDay, kDay};
  for (int i = 0; i < 3; ++i) {
    const auto& sub = m[dated[i].first];
    if (sub.length() == 0) continue;
    auto n = ToInt(sub.str());
    if (!n || !MulAdd(total, *n, units[i])) {
      return Failf("invalid duration {} ({}): {}", dated[i].second, s, kOutOfRange);
    }
  }
  if (m[5].length() > 0) {
    // Needs a named string, because the match results point into it.
    const std::string t = m[5].str();
    std::smatch tm;
    if (!std::regex_match(t, tm, kTime)) return Failf("invalid duration ({})", s);
    if (tm[1].length() > 0) {
      auto n = ToInt(tm[1].str());
      if (!n || !MulAdd(total, *n, kHour)) {
        return Failf("invalid duration hours ({}): {}", s, kOutOfRange);
      }
    }
    if (tm[2].length() > 0) {
      auto n = ToInt(tm[2].str());
      if (!n || !MulAdd(total, *n, kMinute)) {
        return Failf("invalid duration minutes ({}): {}", s, kOutOfRange);
      }
    }
    if (tm[3].length() > 0) {
      const std::string sec = tm[3].str();
      const size_t dot = sec.find('.');
      auto whole = ToInt(std::string_view(sec).substr(0, dot));
      int64_t frac = 0;
      if (dot != std::string::npos) {
        // Digits past the ninth are dropped, and shorter fractions are padded on the right: ".5"
        // becomes 500000000 nanoseconds. Nine digits always fit, so the unchecked dereference
        // below has a value.
        std::string f = sec.substr(dot + 1, 9);
        f.resize(9, '0');
        frac = *ToInt(f);
      }
      if (!whole || !MulAdd(total, *whole, kSecond) || !MulAdd(total, frac, 1)) {
        return Failf("invalid duration seconds ({}): {}", s, kOutOfRange);
      }
    }
  }
  // The sum is built as a non-negative magnitude, so negating it can't overflow.
  if (m[1].length() > 0) total = -total;
  return Duration{total};
}

Instant Instant::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Instant t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = ns / Duration::kSecond;
  int64_t rem = ns % Duration::kSecond;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives second 0
  // and remainder -1, corrected to second -1 and 999999999.
  if (rem < 0) rem += Duration::kSecond, --s;
  return FromUnix(s, static_cast<int32_t>(rem));
}

std::chrono::system_clock::time_point Instant::ToTimePoint() const {
  using std::chrono::system_clock;
  // Seconds beyond what 64-bit nanoseconds can hold are clamped, so a far-future expiry compares
  // as very late instead of wrapping around. The extra -1 leaves room for adding the nanoseconds.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / Duration::kSecond - 1;
  if (seconds_ >= kMaxSeconds) return system_clock::time_point::max();
  if (seconds_ <= -kMaxSeconds) return system_clock::time_point::min();
  const auto ns = std::chrono::nanoseconds(seconds_ * Duration::kSecond + nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
}

Instant RoundToMillisecond(const Instant& t) {
  int64_t s = t.UnixSeconds();
  // Rounds half up: 1499999 ns gives 1 ms, 1500000 gives 2. From 999500000 up the result is 1000,
  // which the next line carries into the seconds.
  int64_t ms = (static_cast<int64_t>(t.Nanos()) + 500000) / 1000000;  // nanos are never negative
  if (ms == 1000) ++s, ms = 0;
  return Instant::FromUnix(s, static_cast<int32_t>(ms * 1000000), t.OffsetSeconds());
}

Instant InUtc(const Instant& t) { return Instant::FromUnix(t.UnixSeconds(), t.Nanos(), 0); }

// Always in UTC: 10:00:00.0006 at +02:00 is written as 08:00:00.001Z.
std::string RelaxedTime::String() const { return Format(InUtc(RoundToMillisecond(value)), 3); }

Result<RelaxedTime> RelaxedTime::UnmarshalText(std::string_view text) {
  // Empty text is not an error here, unlike in ParsePlainInstant; it yields the default value.
  if (text.empty()) return RelaxedTime{};
  // RFC 3339 with or without fraction, then the same without zone.
  auto t = ScanInstant(text, true);
  if (!t) return Fail(RfcError(text));
  return RelaxedTime{RoundToMillisecond(*t)};
}

std::string PlainInstantText(const Instant& t) { return Format(t, 9); }

Result<Instant> ParsePlainInstant(std::string_view text) {
  auto t = ScanInstant(text, false);
  if (!t) return Fail(RfcError(text));
  return *t;
}

// Keeps the instant's own zone and cuts to milliseconds without rounding: .9996 is written as
// .999, where RelaxedTime would move to the next second.
std::string BuilderInstantText(const Instant& t) { return Format(t, 3); }

}  // namespace tavix::saml
