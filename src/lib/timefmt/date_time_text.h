// Date-time texts: one scanner of the date, time and zone fields, and the
// writers of their parts, in the proleptic Gregorian calendar. Each user
// decides which of the scanned forms it accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::timefmt {

enum class Zone {
  kNone,     // no zone written
  kZ,        // "Z"
  kColon,    // "+hh:mm" / "-hh:mm"
  kNoColon,  // "+hhmm" / "-hhmm"
};

// The fields of "YYYY-MM-DD" then "T" or a blank, "hh:mm", optionally ":ss"
// with optionally "." and one to nine fraction digits, then an optional zone.
struct DateTimeFields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  size_t fraction_digits = 0;
  bool has_seconds = false;
  char separator = 'T';
  Zone zone = Zone::kNone;
  int32_t offset = 0;  // seconds east of UTC

  // Seconds since the Unix epoch of the wall time, ignoring the zone.
  int64_t LocalSeconds() const;
  // Seconds since the Unix epoch of the instant (a missing zone is UTC).
  int64_t UnixSeconds() const { return LocalSeconds() - offset; }
  // The strict RFC 3339 form: "T", seconds, "Z" or an offset with a colon.
  bool IsRfc3339() const;
};

// The fields of `text`, or nothing when it is not in the form above or names
// a date or time that does not exist (hours above 23, 31 April, ...).
std::optional<DateTimeFields> ScanDateTime(std::string_view text);

// "YYYY-MM-DDThh:mm:ss" of a wall time in seconds since the Unix epoch.
std::string WallText(int64_t local_seconds);
// "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
std::string OffsetText(int32_t offset_seconds);

}  // namespace tavix::timefmt
