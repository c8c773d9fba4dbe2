/*
 * Converts between date-time text, clock time points and a stored triple of Unix seconds,
 * nanoseconds and zone offset. Parsing scans the text first and then narrows the result to the
 * accepted forms; writing shifts the instant into its own zone.
 */
#include "data/apitypes/date_time.h"

#include <fmt/format.h>

#include "lib/timefmt/date_time_text.h"

namespace tavix::models {
namespace {

using timefmt::DateTimeFields;
using timefmt::Zone;

// Which of the accepted forms the scanned text is in.
bool Accepted(const DateTimeFields& p) {
  if (p.separator == ' ') return p.has_seconds && p.zone == Zone::kNone;
  if (!p.has_seconds) return p.zone == Zone::kNone || p.zone == Zone::kZ;
  // "10:20:30.123+0200" passes, "10:20:30+0200" does not.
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
  // Division truncates towards zero, so times before 1970 need a borrow to keep the nanoseconds
  // non-negative: -1.5 s gives -1 and -500000000, corrected to -2 and 500000000.
  if (rem < 0) rem += 1000000000, --s;
  return FromUnix(s, static_cast<int32_t>(rem), offset_seconds);
}

std::chrono::system_clock::time_point DateTime::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds_) + std::chrono::nanoseconds(nanos_)));
}

Result<DateTime> DateTime::Parse(std::string_view text) {
  // This is not the unset value: IsUnset() is false for it.
  if (text.empty()) return FromUnix(0);
  auto p = timefmt::ScanDateTime(text);
  if (!p || !Accepted(*p)) return Failf("parsing time \"{}\" as a date-time failed", text);
  return FromUnix(p->UnixSeconds(), p->nanos, p->offset);
}

bool DateTime::IsRFC3339(std::string_view text) {
  auto p = timefmt::ScanDateTime(text);
  return p && p->IsRfc3339();
}

std::string DateTime::String() const {
  // Milliseconds are cut, not rounded: 999999999 ns prints as .999.
  return fmt::format("{}.{:03d}{}", timefmt::WallText(unix_seconds_ + offset_seconds_),
                     nanos_ / 1000000, timefmt::OffsetText(offset_seconds_));
}

}  // namespace tavix::models
