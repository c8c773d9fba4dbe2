// A persisted scheduled task (`cron_task`).
#pragma once

#include <optional>
#include <string>

#include "data/po/model.h"

namespace tavix::po {

inline constexpr int64_t kCronTaskSpec = 1;     // runs by a cron specification
inline constexpr int64_t kCronTaskOneShot = 2;  // runs once at a Unix time
inline constexpr std::string_view kTaskScheduleImport = "ScheduleImport";

struct CronTask : BaseModel {
  std::string UniqueID;
  int64_t EntryID = 0;  // the scheduler's entry while registered
  int64_t Type = 0;
  std::string Spec;  // cron specification, or the Unix time in decimal
  std::string Task;  // the task's name
  db::CipherText Params;
  std::optional<Time> LastExecuteAt;

  static constexpr std::string_view TableName() { return "cron_task"; }
  bool operator==(const CronTask&) const = default;
};

const Table<CronTask>& CronTaskTable();

}  // namespace tavix::po
