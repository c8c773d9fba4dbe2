// The counters of a finished import confirm.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/schema.h"

namespace tavix::models {

// The counters start at 0 and no field is marked kOmitEmpty, so a result that counted nothing is
// still written with its zeros.
struct ImportResult {
  int64_t CreateFailed = 0;
  DateTime CreatedAt;
  int64_t Failed = 0;
  int64_t IgnoreUsers = 0;
  int64_t MergeUsers = 0;
  int64_t NewUsers = 0;
  int64_t Success = 0;  // ignored plus merged plus created users
  std::string TaskID;
  int64_t UpdateUsers = 0;

  // The quoted names are the JSON keys; changing one changes the format, while a member can be
  // renamed without touching it.
  TAVIX_API_RECORD(ImportResult, TAVIX_FIELD(CreateFailed, "create_failed"),
                   TAVIX_FIELD(CreatedAt, "created_at"), TAVIX_FIELD(Failed, "failed"),
                   TAVIX_FIELD(IgnoreUsers, "ignore_users"), TAVIX_FIELD(MergeUsers, "merge_users"),
                   TAVIX_FIELD(NewUsers, "new_users"), TAVIX_FIELD(Success, "success"),
                   TAVIX_FIELD(TaskID, "task_id"), TAVIX_FIELD(UpdateUsers, "update_users"));
};

}  // namespace tavix::models
