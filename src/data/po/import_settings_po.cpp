/*
 * Decides which import options a user source gets and answers schedule questions from them.
 * SetDefaultOptions builds the options of a new row, while CheckNeedEnableOptions adjusts stored
 * ones and keeps their schedule. Both choose by Source, so it must be set first, and both apply
 * the directory options before the `vqs` ones.
 */
#include "data/po/import_settings_po.h"

namespace tavix::po {
namespace {

// Google Workspace and Microsoft Entra keep their own matching choices.
bool IsCloudSource(define::ImportUserSource s) {
  return s == define::ImportUserSource::kGsuite || s == define::ImportUserSource::kEntraID;
}

// Leaves the schedule, group and user name settings alone, so it can be laid over stored options.
void EnableDirectoryOptions(ImportOptions& o) {
  o.AllowExactMatch = 1;
  o.ProfileMaster = 1;
  o.ReactivateDeactivatedUser = 1;
  o.WhenDeactivated = 1;
  o.SetTopGroup = 0;
  o.ConfirmMatchUser = 1;
  o.ConfirmNewUser = 1;
  o.ConfirmPartialUser = 1;
  o.ActiveNewUser = 1;
}

void EnableVqsOptions(ImportOptions& o) {
  // Overrides the 1 that EnableDirectoryOptions sets, which is why this step runs second.
  o.ConfirmPartialUser = 0;
  o.DelegateAuth = 1;
}

}  // namespace

void ImportSettings::SetDefaultOptions(bool vqs) {
  Options = ImportOptions::Defaults();
  if (!IsCloudSource(Source)) {
    // Replaces the "never" of Defaults(); cloud sources keep that value.
    Options.ScheduleImport = kScheduleOnceADay;
    EnableDirectoryOptions(Options);
  }
  if (vqs) EnableVqsOptions(Options);
}

void ImportSettings::CheckNeedEnableOptions(bool vqs) {
  if (!IsCloudSource(Source)) EnableDirectoryOptions(Options);
  if (vqs) EnableVqsOptions(Options);
  // Forced off for every source, even when the stored value is 1.
  Options.AllowPartialMatch = 0;
}

CronExpression ImportSettings::GetCronExpression(const std::tm& local) const {
  return ScheduleCronExpression(Options.ScheduleImport, local);
}

int64_t ImportSettings::GetIntervalTime() const { return ScheduleInterval(Options.ScheduleImport); }

bool ImportSettings::CheckNeedImport(int64_t last, int64_t now) const {
  // Works from the caller's `last`; the row's own LastImportTime is not consulted.
  return ScheduleDue(Options.ScheduleImport, last, now);
}

const Table<ImportSettings>& ImportSettingsTable() {
  using R = ImportSettings;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::Source, R>("source", {"source"}));
    cols.push_back(Col<&R::Options, R>("options", {"options"}));
    cols.push_back(Col<&R::LastImportTime, R>("last_import_time", {"last_import_time"}));
    cols.push_back(
        Col<&R::ScheduleImportTaskID, R>("schedule_import_task_id", {"schedule_import_task_id"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
