/*
 * Keeps each scheduled task's stored row and its in-process registration in step. Saving registers
 * the callback with one of two schedulers chosen by the task's type, notes the entry id under the
 * task's unique id, and writes the row last, undoing the registration if that write fails.
 * Deleting reads the row first, then ends the registration, then deletes the row. The map of
 * registrations is the shared state; its mutex is released before rows are written.
 */
#include "importer/cron/cron_task_service.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "frame/helper/background.h"
#include "importer/cron/schedule_job.h"
#include "lib/cron/scheduler.h"
#include "lib/utils/random.h"

namespace tavix::importer {

std::string CronTaskText(const po::CronTask& t) {
  return fmt::format("{{UniqueID:{} EntryID:{} Type:{} Spec:{} Task:{}}}", t.UniqueID, t.EntryID,
                     t.Type, t.Spec, t.Task);
}

namespace {

class cronTaskService final : public CronTaskService {
 public:
  // log_ and clock_ are declared before cron_inst_ and schedule_job_, so both are ready when those
  // are built from them; the parameters are already moved from by then.
  cronTaskService(log::LoggerPtr logger, std::shared_ptr<dao::CronTaskDao> dao,
                  clock::ClockPtr clock)
      : log_(std::move(logger)),
        cron_task_dao_(std::move(dao)),
        clock_(clock::OrSystem(std::move(clock))),
        cron_inst_(clock_, [log = log_](
                               cron::Job job) { helper::SafeBackgroundTask(log, std::move(job)); }),
        schedule_job_(log_, clock_) {}

  Status SaveTask(po::CronTask& task, CronCallback callback) override {
    po::CronTask snapshot = task;
    // The job owns its copy of the task, because `task` is the caller's object and a run can come
    // long after SaveTask returned.
    auto run = [log = log_, snapshot, callback = std::move(callback)] {
      auto status = callback();
      if (!status)
        log->Warnf("[CRON Service] Run task failed: {}, {}", CronTaskText(snapshot),
                   status.error());
    };
    bool is_new = task.UniqueID.empty();
    {
      std::lock_guard lock(mu_);
      // Any type other than kCronTaskSpec is treated as a one-shot run.
      Result<int64_t> id = task.Type == po::kCronTaskSpec ? cron_inst_.AddFunc(task.Spec, run)
                                                          : schedule_job_.AddFunc(task.Spec, run);
      // Nothing has changed yet at this point, so a rejected specification leaves an earlier
      // registration and the row as they were.
      if (!id) {
        log_->Warnf("[CRON Service] AddTask AddFunc: {}, {}", CronTaskText(task), id.error());
        return Fail(id.error());
      }
      if (is_new) task.UniqueID = utils::NewUUID();
      // The new registration replaces the old one, so nothing runs twice.
      Unregister(task.UniqueID);
      registered_[task.UniqueID] = Registration{task.Type, *id};
      task.EntryID = *id;
    }
    auto written = is_new ? cron_task_dao_->Insert(task) : cron_task_dao_->Update(task);
    if (!written) {
      // A registration without its row would run again next to the one a
      // retry registers.
      std::lock_guard lock(mu_);
      Unregister(task.UniqueID);
      // An empty id makes a retry with the same object insert again; keeping the new id would turn
      // it into an update of a row that was never written.
      if (is_new) task.UniqueID.clear();
      task.EntryID = 0;
    }
    return written;
  }

  Status DelTask(std::string_view unique_id) override {
    auto row = cron_task_dao_->Get(unique_id);
    // A failed read stops here with the registration still active; a missing row does not, so a
    // registration without a row is still ended.
    if (!row) {
      log_->Warnf("[CRON Service] DelTask: {}, {}", unique_id, row.error());
      return Fail(row.error());
    }
    {
      std::lock_guard lock(mu_);
      Unregister(std::string(unique_id));
    }
    if (!row->has_value()) return Ok();
    return cron_task_dao_->Delete(unique_id);
  }

  Result<std::vector<po::CronTask>> GetAllTask() override { return cron_task_dao_->GetAll(); }

  Status UpdateLastExecTime(std::string_view unique_id) override {
    auto row = cron_task_dao_->Get(unique_id);
    if (!row) {
      log_->Warnf("[CRON Service] UpdateLastExecTime: {}, {}", unique_id, row.error());
      return Fail(row.error());
    }
    if (!row->has_value()) return Ok();
    // The outer dereference opens the Result, the inner one the optional row. The whole row is
    // written back with only the execution time changed.
    po::CronTask task = **row;
    task.LastExecuteAt = std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now());
    return cron_task_dao_->Update(task);
  }

 private:
  // An entry id has meaning only for the scheduler that issued it, so the type is kept beside it.
  struct Registration {
    int64_t type;
    int64_t entry_id;
  };

  // Ends the registration of that unique id, if any (mu_ held).
  void Unregister(const std::string& unique_id) {
    auto it = registered_.find(unique_id);
    if (it == registered_.end()) return;
    // The type is the one noted at registration, so a task saved again with another type is still
    // removed from the scheduler that holds its old entry.
    if (it->second.type == po::kCronTaskSpec) {
      cron_inst_.Remove(it->second.entry_id);
    } else {
      schedule_job_.Remove(it->second.entry_id);
    }
    registered_.erase(it);
  }

  log::LoggerPtr log_;
  std::shared_ptr<dao::CronTaskDao> cron_task_dao_;
  clock::ClockPtr clock_;
  cron::Scheduler cron_inst_;
  ScheduleJob schedule_job_;
  std::mutex mu_;  // guards registered_
  std::map<std::string, Registration> registered_;
};

}  // namespace

std::unique_ptr<CronTaskService> NewCronTaskService(log::LoggerPtr logger,
                                                    std::shared_ptr<dao::CronTaskDao> dao,
                                                    CronTaskServiceOptions options) {
  return std::make_unique<cronTaskService>(std::move(logger), std::move(dao),
                                           std::move(options.clock));
}

}  // namespace tavix::importer
