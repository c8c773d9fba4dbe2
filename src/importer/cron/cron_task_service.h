// `CronTaskService`: the persistent scheduled tasks. Each task is one row of
// `cron_task` and, while the process runs, one registration: a cron entry
// (type 1, a six-field specification) or a one-shot run (type 2, a Unix time).
// Rows do not register themselves; the start-up pass hands each stored row
// back to SaveTask with its callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/dao/cron_task_dao.h"
#include "data/po/cron_task_po.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {

using CronCallback = std::function<Status()>;

// A task as log lines show it; the parameter column stays out.
std::string CronTaskText(const po::CronTask& task);

class CronTaskService {
 public:
  virtual ~CronTaskService() = default;
  // Removes that task only: its registration and (soft) its row. An id that
  // no live row has removes nothing and is no error.
  virtual Status DelTask(std::string_view unique_id) = 0;
  virtual Result<std::vector<po::CronTask>> GetAllTask() = 0;
  // Registers the task (replacing the registration of the same unique id)
  // and inserts its row under a new unique id, or updates the row with its
  // unique id; `task` gets the unique id and entry id. An invalid
  // specification or one-shot time writes nothing; a failed row write leaves
  // no registration of the task.
  virtual Status SaveTask(po::CronTask& task, CronCallback callback) = 0;
  // Stamps the row's last execution time with the clock's time.
  virtual Status UpdateLastExecTime(std::string_view unique_id) = 0;
};

struct CronTaskServiceOptions {
  clock::ClockPtr clock;  // default: the system clock
};

// The scheduler starts at once and stops with the service.
std::unique_ptr<CronTaskService> NewCronTaskService(log::LoggerPtr logger,
                                                    std::shared_ptr<dao::CronTaskDao> dao,
                                                    CronTaskServiceOptions options = {});

}  // namespace tavix::importer
