/*
 * Maps scheduled-task records to `cron_task` columns through one table, built on first use and
 * shared by later callers.
 */
#include "data/po/cron_task_po.h"

namespace tavix::po {

const Table<CronTask>& CronTaskTable() {
  using R = CronTask;
  static const Table<R> t = [] {
    auto cols = HeaderColumns<R>();
    // JSON keys here differ from column names: last_execute_at is stored, LastExecuteAt is
    // written.
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"UniqueID"}));
    cols.push_back(Col<&R::EntryID, R>("entry_id", {"EntryID"}));
    cols.push_back(Col<&R::Type, R>("type", {"Type"}));
    cols.push_back(Col<&R::Spec, R>("spec", {"Spec"}));
    cols.push_back(Col<&R::Task, R>("task", {"Task"}));
    cols.push_back(Col<&R::Params, R>("params", {"Params"}));
    cols.push_back(Col<&R::LastExecuteAt, R>("last_execute_at", {"LastExecuteAt"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
