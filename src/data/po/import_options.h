// The import options of one user source, kept as one JSON object in
// `import_settings.options`, and the schedules their "schedule_import" code
// stands for.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "data/apitypes/import.h"
#include "lib/errors/error.h"

namespace tavix::po {

inline constexpr std::string_view kFullImport = "full_import";
inline constexpr std::string_view kRuleImport = "rule_import";

// "full_import" or "rule_import".
using ImportType = std::string;
// True for "full_import" and for the empty text.
inline bool IsFullImport(std::string_view type) { return type.empty() || type == kFullImport; }

// The fields are the API's provisioning settings; the stored form and the
// schedules are this record's own.
struct ImportOptions : models::ProvisionSettings {
  // The options of a new settings row before any adjustment.
  static ImportOptions Defaults();

  // The JSON object, keys in the fixed order.
  std::string ToJson() const;
  // Reads a JSON object; missing keys keep 0 or "", unknown keys are ignored.
  static Result<ImportOptions> Parse(std::string_view json);

  bool IsZero() const { return *this == ImportOptions{}; }
  // The display text of the schedule ("Every Hour", "Never", "unknown").
  std::string GetScheduledName() const;

  bool operator==(const ImportOptions&) const = default;
};

// Schedule codes of "schedule_import".
inline constexpr int64_t kScheduleNever = -1;
inline constexpr int64_t kScheduleOnceADay = 7;
// The interval of a code without one.
inline constexpr int64_t kNoInterval = std::numeric_limits<int64_t>::max();
// The slack of the due test, in seconds.
inline constexpr int64_t kScheduleSlack = 300;

struct CronExpression {
  std::string spec;      // seconds field first; "" when nothing is scheduled
  int64_t one_shot = 0;  // Unix time of a one-shot run; 0 for every code
};

// The cron expression of `code`, anchored at the minute and hour of `local`
// (the caller's local time).
CronExpression ScheduleCronExpression(int64_t code, const std::tm& local);
// The interval of `code` in seconds, or kNoInterval.
int64_t ScheduleInterval(int64_t code);
std::string ScheduleName(int64_t code);
// Whether a source with schedule `code`, last imported at `last` (Unix
// seconds, 0 for never), is due at `now`.
bool ScheduleDue(int64_t code, int64_t last, int64_t now);

}  // namespace tavix::po
