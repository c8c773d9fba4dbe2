// The persisted scheduled tasks (`cron_task`).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "data/db/database_service.h"
#include "data/po/cron_task_po.h"
#include "lib/errors/error.h"

namespace tavix::dao {

class CronTaskDao {
 public:
  virtual ~CronTaskDao() = default;

  // Marks every live task of the type deleted.
  virtual Status ClearAllTask(int64_t type) = 0;
  virtual Status Delete(std::string_view unique_id) = 0;
  // A failing statement is an error, never "not found".
  virtual Result<std::optional<po::CronTask>> Get(std::string_view unique_id) = 0;
  virtual Result<std::vector<po::CronTask>> GetAll() = 0;
  virtual Status Insert(po::CronTask& task) = 0;
  // Writes the task's non-empty fields into the task with its unique id.
  virtual Status Update(const po::CronTask& task) = 0;
};

std::unique_ptr<CronTaskDao> NewCronTaskDao(std::shared_ptr<db::DatabaseService> db);

}  // namespace tavix::dao
