// One import run with its counters (`import_record`).
#pragma once

#include <string>

#include "data/define/enums.h"
#include "data/po/model.h"

namespace tavix::po {

// These numbers are stored in the `status` column, so they must stay stable; a new state also
// needs a case in GetStatusName.
inline constexpr int64_t kImportRecordRunning = 1;
inline constexpr int64_t kImportRecordFailed = 2;
inline constexpr int64_t kImportRecordDone = 3;

struct ImportRecord : BaseModel {
  std::string UniqueID;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  int64_t Status = 0;
  std::string ErrorMsg;
  std::string Trigger;
  define::ImportStep Step{};
  // A counter of 0 counts as empty: Table::RecordSet leaves it out of an update, so resetting one
  // to 0 takes ColumnSet with the column named.
  int64_t OverImportNum = 0;
  int64_t MergeUserNum = 0;
  int64_t UpdateUserNum = 0;
  int64_t NewUserNum = 0;
  int64_t IgnoreUserNum = 0;
  int64_t DeactivateUserNum = 0;

  static constexpr std::string_view TableName() { return "import_record"; }
  bool operator==(const ImportRecord&) const = default;
};

// "importing", "failed", "done" or "unknown".
std::string_view GetStatusName(int64_t status);

const Table<ImportRecord>& ImportRecordTable();

}  // namespace tavix::po
