// The import settings of each user source (`import_settings`), with a
// short-lived copy of the newest row.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "data/db/database_service.h"
#include "data/po/import_settings_po.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::dao {

// How long the newest row is served from memory.
inline constexpr std::chrono::minutes kSettingsCacheLifetime{5};

class ImportSettingsDao {
 public:
  virtual ~ImportSettingsDao() = default;

  // Marks the source's rows deleted.
  virtual Status Delete(define::ImportUserSource source) = 0;
  virtual Result<std::optional<po::ImportSettings>> Get(define::ImportUserSource source) = 0;
  // The newest live row of any source; served from memory for 5 minutes
  // after a read, until a write through this store.
  virtual Result<std::optional<po::ImportSettings>> GetLast() = 0;
  // The source's row with the forced options applied, or a new row with the
  // defaults, inserted. A failed read is answered, nothing inserted; two first
  // calls at once leave one row and both answer it.
  virtual Result<po::ImportSettings> GetOrInit(bool vqs, define::ImportUserSource source) = 0;
  virtual Status Insert(po::ImportSettings& row) = 0;
  // Writes the row's non-empty fields into the source's live rows.
  virtual Status Update(const po::ImportSettings& row) = 0;
  // Writes the id of the source's scheduled-import task, an empty one too.
  virtual Status SetScheduleTaskID(define::ImportUserSource source, std::string_view task_id) = 0;
  // Writes only the source's last import time (Unix seconds), in one
  // statement, so a save of the other fields made meanwhile stays.
  virtual Status SetLastImportTime(define::ImportUserSource source, int64_t unix_seconds) = 0;
};

std::unique_ptr<ImportSettingsDao> NewImportSettingsDao(std::shared_ptr<db::DatabaseService> db,
                                                        clock::ClockPtr clock = nullptr);

}  // namespace tavix::dao
