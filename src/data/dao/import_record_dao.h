// The import runs with their counters (`import_record`) and the per-user
// lines of their logs (`import_log`).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/dao/query.h"
#include "data/db/database_service.h"
#include "data/po/import_log_po.h"
#include "data/po/import_record_po.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::dao {

template <typename Row>
struct Page {
  std::vector<Row> rows;
  std::optional<PageResult> page;  // set when the query asked for a page
};

class ImportRecordDao {
 public:
  virtual ~ImportRecordDao() = default;

  virtual Status DeleteAll(const Context& ctx, define::ImportUserSource source) = 0;
  virtual Result<std::optional<po::ImportRecord>> Get(const Context& ctx,
                                                      std::string_view unique_id) = 0;
  // The run created last (the lowest id among equal times).
  virtual Result<std::optional<po::ImportRecord>> GetLast(const Context& ctx) = 0;
  // Newest first; counted always, cut to a page when asked.
  virtual Result<Page<po::ImportRecord>> GetPage(const Context& ctx,
                                                 const ImportRecordQuery& q) = 0;
  virtual Status Insert(const Context& ctx, po::ImportRecord& row) = 0;
  // Writes the row's non-empty fields into the run with its unique id.
  virtual Status Update(const Context& ctx, const po::ImportRecord& row) = 0;
  // Writes how the run ended: its status, step, error text and counts as the
  // row has them, zeros and an empty text included, and its other non-empty
  // fields.
  virtual Status Finish(const Context& ctx, const po::ImportRecord& row) = 0;
  // Fails every run still recorded as running, with that error text; the
  // number of runs it failed.
  virtual Result<int64_t> FailRunning(const Context& ctx, std::string_view error_msg) = 0;
};

class ImportLogDao {
 public:
  virtual ~ImportLogDao() = default;

  virtual Status DeleteAll(const Context& ctx, define::ImportUserSource source) = 0;
  // By action, then by the first letters of the first name under the ICU
  // English collation (lines without a name last).
  virtual Result<Page<po::ImportLog>> GetPage(const Context& ctx, const ImportLogQuery& q) = 0;
  // Gives the line a new unique id and its searchable columns, then inserts it.
  virtual Status Insert(const Context& ctx, po::ImportLog& row) = 0;
  // Insert of many lines, up to `kLogBatch` a COPY (whose lines get no ids
  // back); a COPY that fails is written again line by line, so a bad line
  // fails alone. The outcome of each line, in order.
  virtual std::vector<Status> InsertMany(const Context& ctx, std::span<po::ImportLog> rows) = 0;
  static constexpr size_t kLogBatch = 500;
};

std::unique_ptr<ImportRecordDao> NewImportRecordDao(std::shared_ptr<db::DatabaseService> db);
std::unique_ptr<ImportLogDao> NewImportLogDao(std::shared_ptr<db::DatabaseService> db);

}  // namespace tavix::dao
