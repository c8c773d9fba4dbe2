/*
 * Names the states of an import run and maps runs with their counters to the table. The status is
 * kept as a bare integer, and GetStatusName turns it into text only for callers that ask.
 */
#include "data/po/import_record_po.h"

namespace tavix::po {

// The views point at string literals and so never dangle. A fresh row's status 0 falls to
// "unknown".
std::string_view GetStatusName(int64_t status) {
  switch (status) {
    case kImportRecordRunning:
      return "importing";
    case kImportRecordFailed:
      return "failed";
    case kImportRecordDone:
      return "done";
    default:
      return "unknown";
  }
}

const Table<ImportRecord>& ImportRecordTable() {
  using R = ImportRecord;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    // Enumerations such as Source and Step are bound as their 64-bit numbers, so renumbering an
    // enumerator changes the meaning of rows already stored.
    cols.push_back(Col<&R::Source, R>("source", {"source"}));
    cols.push_back(Col<&R::Status, R>("status", {"status"}));
    cols.push_back(Col<&R::ErrorMsg, R>("error_msg", {"error_msg"}));
    cols.push_back(Col<&R::Trigger, R>("trigger", {"trigger"}));
    cols.push_back(Col<&R::Step, R>("step", {"step"}));
    cols.push_back(Col<&R::OverImportNum, R>("over_import_num", {"over_import_num"}));
    cols.push_back(Col<&R::MergeUserNum, R>("merge_user_num", {"merge_user_num"}));
    cols.push_back(Col<&R::UpdateUserNum, R>("update_user_num", {"update_user_num"}));
    cols.push_back(Col<&R::NewUserNum, R>("new_user_num", {"new_user_num"}));
    cols.push_back(Col<&R::IgnoreUserNum, R>("ignore_user_num", {"ignore_user_num"}));
    cols.push_back(Col<&R::DeactivateUserNum, R>("deactivate_user_num", {"deactivate_user_num"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
