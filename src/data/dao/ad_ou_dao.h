// The organisational units of the configured directory (`ad_ou`), with a
// stable unique id each that the import scope refers to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/db/database_service.h"
#include "data/directory/users.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::dao {

class AdOuDao {
 public:
  virtual ~AdOuDao() = default;

  // Removes every row for good, deleted ones included.
  virtual Status DeleteAll(const Context& ctx) = 0;
  virtual Result<std::vector<model::AdOu>> List(const Context& ctx) = 0;
  // The live units of those ids (none for an empty list) and, when `statuses`
  // is not empty, of those statuses.
  virtual Result<std::vector<model::AdOu>> ListByIds(const Context& ctx,
                                                     const std::vector<std::string>& ids,
                                                     const std::vector<int64_t>& statuses) = 0;
  // The directory ids of the available units of those ids.
  virtual Result<std::vector<std::string>> ListOuIdsByIds(const Context& ctx,
                                                          const std::vector<std::string>& ids) = 0;
  // The units with their stored unique ids, new ones inserted with new ids.
  virtual Result<std::vector<model::AdOu>> SaveOnly(const Context& ctx,
                                                    std::vector<model::AdOu> ous) = 0;
  // Reconciles the stored units with a full read of the directory, in one
  // transaction: new units are added, changed ones updated, vanished ones
  // marked unavailable (connected) or deleted; hidden units count as vanished.
  virtual Status SaveOus(const Context& ctx, const std::vector<model::AdOu>& ous,
                         const std::vector<model::AdOu>& hidden,
                         const std::vector<std::string>& connected_ids) = 0;
};

std::unique_ptr<AdOuDao> NewAdOuDao(std::shared_ptr<db::DatabaseService> db,
                                    log::LoggerPtr logger);

}  // namespace tavix::dao
