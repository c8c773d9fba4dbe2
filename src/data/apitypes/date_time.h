// The date-time of the API types: a point in time with its zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::models {

class DateTime {
 public:
  // Unset: 0001-01-01T00:00:00.000Z.
  DateTime() = default;

  static DateTime FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static DateTime FromTimePoint(std::chrono::system_clock::time_point t,
                                int32_t offset_seconds = 0);

  // Reads the forms accepted in JSON, in this order: date "T" time with six
  // or three fraction digits and an offset with or without a colon; RFC 3339
  // with any fraction up to nanoseconds; date "T" time without zone; date "T"
  // hours and minutes with "Z" or without zone; date, a blank and time without
  // zone. A time without zone is UTC. The empty text is the Unix epoch.
  static Result<DateTime> Parse(std::string_view text);

  // True for a valid RFC 3339 date-time text (the "date-time" format).
  static bool IsRFC3339(std::string_view text);

  // The written form: date "T" time with exactly three digits of milliseconds,
  // then "Z" for a zero offset or the offset as +hh:mm; in its own zone.
  std::string String() const;

  bool IsUnset() const { return unix_seconds_ == kUnsetSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }
  // The instant; out of range for dates far from 1970 (the unset value included).
  std::chrono::system_clock::time_point TimePoint() const;

  bool operator==(const DateTime&) const = default;

 private:
  static constexpr int64_t kUnsetSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds_ = kUnsetSeconds;
  int32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
};

}  // namespace tavix::models
