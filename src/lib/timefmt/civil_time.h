// An instant as the calendar fields of UTC or of the process's local zone,
// with the fraction of its second: the one place that splits a time point
// for printing.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavix::timefmt {

struct CivilTime {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;   // past the second, 0 to 999999999 (also before 1970)
  int32_t offset = 0;  // seconds east of UTC

  int32_t Millis() const { return nanos / 1000000; }
  int32_t Micros() const { return nanos / 1000; }
};

CivilTime UtcTime(std::chrono::system_clock::time_point t);
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC at `t`, in seconds east.
int32_t LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace tavix::timefmt
