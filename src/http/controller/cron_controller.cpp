/*
 * Turns stored cron task rows into import jobs that can run. At start-up initTask reads the rows,
 * getJob builds a callback for each, and the row and its callback go back to the cron task service
 * together. When a callback runs, it reads the user source from the task's parameters, records the
 * run time and then starts the import, whose status it returns.
 */
#include "http/controller/cron_controller.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "lib/errors/errs.h"

namespace tavix::controller {
namespace {

// What the log lines show of a stored task (its parameters stay out).
std::string Describe(const po::CronTask& task) {
  nlohmann::ordered_json j = {{"unique_id", task.UniqueID},
                              {"task", task.Task},
                              {"type", task.Type},
                              {"spec", task.Spec},
                              {"entry_id", task.EntryID}};
  // The replace handler swaps invalid UTF-8 in a stored field for U+FFFD; the default handler
  // would throw, and a log line could then end the start-up.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CronController::CronController(std::shared_ptr<importer::CronTaskService> cron_task_service,
                               std::shared_ptr<importer::ImportService> import_user_service,
                               log::LoggerPtr log)
    : cron_task_service_(std::move(cron_task_service)),
      import_user_service_(std::move(import_user_service)),
      log_(std::move(log)) {}

void CronController::initTask() {
  auto tasks = cron_task_service_->GetAllTask();
  if (!tasks) {
    log_->Warnf("[CRON] initTask: {}", tasks.error().Text());
    return;
  }
  log_->Infof("[CRON] initTask len: {}", tasks->size());
  for (auto& task : *tasks) {
    auto job = getJob(task);
    if (!job) {
      log_->Warnf("[CRON] getJob: {}, {}", Describe(task), job.error().Text());
      // A row without a job is skipped alone, so the rows after it are still scheduled.
      continue;
    }
    log_->Debugf("[CRON] save task: {}", Describe(task));
    if (auto st = cron_task_service_->SaveTask(task, std::move(*job)); !st) {
      log_->Warnf("[CRON] AddTask: {}, {}", Describe(task), st.error().Text());
    }
  }
  log_->Infof("[CRON] initTask done");
}

Result<importer::CronCallback> CronController::getJob(const po::CronTask& task) {
  if (task.Task != "ScheduleImport") {
    return Fail(errs::NewError(errs::kCodeError, Error::New("un support cron task")).AsError());
  }
  // The job runs on a task of its own, which may outlast the controller: it
  // holds the services it uses for the length of a run (and not longer, since
  // the scheduler keeps the job).
  return importer::CronCallback([log = log_, task, cron_service = std::weak_ptr(cron_task_service_),
                                 import_service = std::weak_ptr(import_user_service_)]() -> Status {
    auto cron_task_service = cron_service.lock();
    auto import_user_service = import_service.lock();
    if (!cron_task_service || !import_user_service) return Fail("the service is stopping");
    std::string params = task.Params.String();
    // With exceptions turned off, bad JSON comes back as a discarded value. The text 3 passes as
    // an integer, while 3.0, a quoted "3" and empty text end the run before the execution time is
    // touched.
    auto parsed = nlohmann::json::parse(params, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number_integer()) {
      auto err = Error::Newf("cannot read the user source of {:?}", params);
      log->Warnf("[CRON] getJob parse params: {}, {}", Describe(task), err.Text());
      return Fail(err);
    }
    // Written before the import starts, so a run whose import fails still counts as executed. A
    // failed write is only logged and does not stop the import.
    if (auto st = cron_task_service->UpdateLastExecTime(task.UniqueID); !st) {
      log->Debugf("[CRON] getJob: {}", st.error().Text());
    }
    return import_user_service->ScheduleImport(
        Context::Background(), static_cast<define::ImportUserSource>(parsed.get<int64_t>()), false);
  });
}

}  // namespace tavix::controller
