// The import settings of one user source (`import_settings`), addressed by the
// source.
#pragma once

#include <ctime>
#include <string>

#include "data/define/enums.h"
#include "data/po/import_options.h"
#include "data/po/model.h"

namespace tavix::po {

struct ImportSettings : BaseModel {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  ImportOptions Options;
  int64_t LastImportTime = 0;  // Unix seconds; 0 when never imported
  std::string ScheduleImportTaskID;

  static constexpr std::string_view TableName() { return "import_settings"; }

  // The options of a new row; `vqs` when the cloud-side user service is used.
  void SetDefaultOptions(bool vqs);
  // The options forced on every read of stored settings (not written back).
  void CheckNeedEnableOptions(bool vqs);
  // The cron expression of the schedule, anchored at `local`'s minute and hour.
  CronExpression GetCronExpression(const std::tm& local) const;
  int64_t GetIntervalTime() const;
  // Whether a run is due at `now` (Unix seconds) after the import at `last`.
  bool CheckNeedImport(int64_t last, int64_t now) const;

  bool operator==(const ImportSettings&) const = default;
};

const Table<ImportSettings>& ImportSettingsTable();

}  // namespace tavix::po
