// The key-value store kept in the table `leveldb` of the service's database.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "data/db/orm_db.h"
#include "lib/ldb/level_db.h"
#include "lib/log/logger.h"

namespace tavix::leveldb {

// A row of `leveldb`.
struct LevelDBPO {
  int64_t Id = 0;
  std::string Key;
  std::string Value;
  int Status = 1;          // 1 live, 2 deleted
  int64_t CreateTime = 0;  // Unix seconds
  int64_t UpdateTime = 0;
  int64_t GetRevision() const { return UpdateTime; }
};

// Table access; reads see live rows only.
class LevelDBDAO {
 public:
  explicit LevelDBDAO(std::shared_ptr<db::OrmDB> db) : db_(std::move(db)) {}
  // The live row; nothing when there is none.
  Result<std::optional<LevelDBPO>> GetByKey(std::string_view key);
  Result<bool> ExistByKey(std::string_view key);
  // Inserts a live row, or writes the value into the live row of the key:
  // one statement, so concurrent first writes leave one live row.
  Status Upsert(std::string_view key, std::string_view value);
  Status DeleteByKey(std::string_view key);
  Result<std::vector<LevelDBPO>> ListPrefix(std::string_view prefix);
  Status DeletePrefix(std::string_view prefix);
  Result<int64_t> CountPrefix(std::string_view prefix);
  static constexpr std::string_view TableName() { return "leveldb"; }

 private:
  std::shared_ptr<db::OrmDB> db_;
};

std::unique_ptr<ldb::LevelDB> NewPostgresLevelDB(log::LoggerPtr logger,
                                                 std::shared_ptr<db::OrmDB> db,
                                                 std::shared_ptr<const ldb::Hook> hook);

}  // namespace tavix::leveldb
