// Cron schedules with six mandatory fields, seconds first:
//   second minute hour day-of-month month day-of-week
// Each field takes "*", values, ranges "a-b", lists "x,y", steps "*/N",
// "a/N" (from a to the field's end) and "a-b/N"; "?" means any day in the two
// day fields. Months take JAN-DEC and weekdays SUN-SAT in any case; weekdays
// are 0-6 with 0 Sunday. When both day fields are restricted a day matches
// if either does; "*" or "?" in one of them leaves the other alone.
// Descriptors: "@yearly" ("@annually"), "@monthly", "@weekly", "@daily"
// ("@midnight"), "@hourly" and "@every <duration>" with h, m and s units.
//
// Times are evaluated in the process's local time zone (localtime_r and
// mktime): a wall time skipped by the change to summer time does not occur,
// and one repeated by the change back occurs once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`, in whole seconds; none when
  // the schedule never fires again (as "0 0 0 30 2 *").
  virtual std::optional<clock::WallTime> Next(clock::WallTime after) const = 0;
};

using SchedulePtr = std::shared_ptr<const Schedule>;

// Reads a specification; a refusal names the field at fault.
Result<SchedulePtr> Parse(std::string_view spec);

}  // namespace tavix::cron
