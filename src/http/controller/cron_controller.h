// At start-up, schedules every stored task again with the cron task service,
// each with the job its name stands for (the scheduled import of a source).
#pragma once

#include <memory>

#include "data/po/cron_task_po.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

class CronController {
 public:
  CronController(std::shared_ptr<importer::CronTaskService> cron_task_service,
                 std::shared_ptr<importer::ImportService> import_user_service, log::LoggerPtr log);

  // Called once by the wiring, right after the controller is built. Nothing
  // here stops the start-up: every failure is logged.
  void initTask();
  // The job of a stored task; "CODE_DIRECTORY_ERROR" ("un support cron
  // task") for a name other than "ScheduleImport".
  Result<importer::CronCallback> getJob(const po::CronTask& task);

 private:
  std::shared_ptr<importer::CronTaskService> cron_task_service_;
  std::shared_ptr<importer::ImportService> import_user_service_;
  log::LoggerPtr log_;
};

}  // namespace tavix::controller
