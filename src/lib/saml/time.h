// The two text forms of time that SAML attributes use: ISO 8601 durations
// and relaxed instants, and the strict RFC 3339 instant form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::saml {

// An instant with the zone offset it was written in. The zero value,
// 0001-01-01T00:00:00Z, stands for an absent instant.
class Instant {
 public:
  Instant() = default;
  static Instant FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Instant FromTimePoint(std::chrono::system_clock::time_point t);

  // The same instant on the system clock (out-of-range years saturate).
  std::chrono::system_clock::time_point ToTimePoint() const;

  bool IsUnset() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  bool operator==(const Instant&) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;   // 0 to 999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

// A signed count of nanoseconds written in ISO 8601 form.
struct Duration {
  int64_t nanos = 0;

  static constexpr int64_t kSecond = 1000000000;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  // "" for zero, else "PT" with hours (not split into days), minutes and
  // seconds with up to nine fraction digits; negative values start with "-".
  std::string MarshalText() const;
  // An absent text is zero; years count 365 days, months 30 days.
  static Result<Duration> UnmarshalText(std::optional<std::string_view> text);

  bool operator==(const Duration&) const = default;
};

// An instant written to the millisecond in UTC and read in three forms.
struct RelaxedTime {
  Instant value;

  // Rounded to the nearest millisecond, in UTC, with up to three fraction
  // digits (none when zero) and "Z".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Empty: the zero instant. Otherwise RFC 3339 without fraction, RFC 3339
  // with up to nine fraction digits, or the same without zone (UTC); rounded
  // to the nearest millisecond. Fails with the error of the first form.
  static Result<RelaxedTime> UnmarshalText(std::string_view text);

  bool operator==(const RelaxedTime&) const = default;
};

// The instant rounded to the nearest millisecond (halves away from zero).
Instant RoundToMillisecond(const Instant& t);
// The instant in UTC.
Instant InUtc(const Instant& t);

// Strict RFC 3339 with up to nine fraction digits (trailing zeros dropped),
// in the instant's own zone; the plain form of instants.
std::string PlainInstantText(const Instant& t);
Result<Instant> ParsePlainInstant(std::string_view text);

// Date "T" time with up to three fraction digits (truncated, trailing zeros
// dropped) and "Z" or the numeric offset, in the instant's own zone: the form
// the element builders write.
std::string BuilderInstantText(const Instant& t);

}  // namespace tavix::saml
