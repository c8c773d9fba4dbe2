/*
 * Splits a time point into whole seconds, which the C library turns into calendar fields, and the
 * nanoseconds left over.
 */
#include "lib/timefmt/civil_time.h"

#include <ctime>

namespace tavix::timefmt {
namespace {

CivilTime Split(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  // floor rounds toward the past, so the remainder is not negative: a quarter second before 1970
  // gives second -1 and 750000000 nanoseconds.
  const auto whole = floor<seconds>(t);
  const std::time_t secs = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  CivilTime c;
  // tm counts years from 1900 and months from 0.
  c.year = int64_t{tm.tm_year} + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = static_cast<int32_t>(duration_cast<nanoseconds>(t - whole).count());
  c.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return c;
}

}  // namespace

CivilTime UtcTime(std::chrono::system_clock::time_point t) { return Split(t, false); }
CivilTime LocalTime(std::chrono::system_clock::time_point t) { return Split(t, true); }
int32_t LocalOffset(std::chrono::system_clock::time_point t) { return LocalTime(t).offset; }

}  // namespace tavix::timefmt
