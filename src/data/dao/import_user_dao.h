// The staging store of fetched users (`import_user`). Every statement sees
// live rows only; look-ups answer (row or nothing, error), and a failing
// statement is an error, never "not found".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/dao/query.h"
#include "data/db/database_service.h"
#include "data/po/import_user_po.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::dao {

struct ImportUserPage {
  std::vector<po::ImportUser> rows;
  std::optional<PageResult> page;  // set when the query asked for a page
};

// What a confirm step or the fetch's last pass keeps of a row: its row id
// (the key of a keyset page), unique id, source id and platform user.
struct ImportUserRef {
  int64_t RowID = 0;
  std::string UniqueID;
  std::string ThirdPartyID;
  std::string MatchWorkerID;
};

class ImportUserDao {
 public:
  virtual ~ImportUserDao() = default;

  // match_worker_id and updated_at of the row with that unique id.
  virtual Status BindWorker(const Context& ctx, std::string_view unique_id,
                            std::string_view worker_id) = 0;
  // BindWorker of many rows, up to `max_bind_batch` a statement; a statement
  // that fails is written again row by row. The outcome of each pair, in order.
  virtual std::vector<Status> BindWorkers(
      const Context& ctx, std::span<const std::pair<std::string, std::string>> id_workers) = 0;
  virtual Status BulkDelete(const Context& ctx, const std::vector<std::string>& unique_ids) = 0;
  // Renews the planner's statistics of the table. A fetch that wrote many
  // rows calls it, so that the statements after it (the confirm's above
  // all) find their rows through the indexes instead of reading the table
  // whole on estimates of the table before the fetch.
  virtual Status Analyze(const Context& ctx) = 0;
  // The unique id of the source's first row tied to the worker beyond a plain
  // proposal: applied, or pending with an action other than new and merge.
  virtual Result<std::optional<std::string>> CheckUserIsBind(const Context& ctx,
                                                             define::ImportUserSource source,
                                                             std::string_view worker_id) = 0;
  // CheckUserIsBind of many workers in one statement: each worker that has
  // such a row, with the unique id of its first.
  virtual Result<std::map<std::string, std::string>> CheckUsersAreBound(
      const Context& ctx, define::ImportUserSource source,
      const std::vector<std::string>& worker_ids) = 0;
  virtual Result<int64_t> Count(const ImportUserQuery& q) = 0;
  virtual Status DeleteAll(const Context& ctx, define::ImportUserSource source) = 0;
  // Marks deleted the source's rows that are not applied.
  virtual Status DeleteUmConfirm(const Context& ctx, define::ImportUserSource source) = 0;
  // ... of those ids, neither applied nor to be deactivated.
  virtual Status DeleteUmConfirmByIDs(const Context& ctx,
                                      const std::vector<std::string>& unique_ids) = 0;
  virtual Status DeleteUmConfirmByThirdIDs(const Context& ctx,
                                           const std::vector<std::string>& third_ids) = 0;
  virtual Result<std::vector<po::ImportUserKey>> GetAllBySource(
      define::ImportUserSource source) = 0;
  virtual Result<std::vector<std::string>> GetAllIDs(const Context& ctx,
                                                     define::ImportUserSource source) = 0;
  // Each id in the source once.
  virtual Result<std::vector<std::string>> GetAllThirdIDs(const Context& ctx,
                                                          define::ImportUserSource source) = 0;
  // The row whose e-mail equals `email` exactly (compared encrypted).
  virtual Result<std::optional<po::ImportUser>> GetByEmail(define::ImportUserSource source,
                                                           std::string_view email) = 0;
  virtual Result<ImportUserPage> GetByQuery(const ImportUserQuery& q) = 0;
  // The staging look-ups: the searchable forms of the names and the address
  // are not read (every write makes them anew).
  virtual Result<std::optional<po::ImportUser>> GetByThirdID(define::ImportUserSource source,
                                                             std::string_view third_id) = 0;
  // The source's rows with any of those ids, in one statement.
  virtual Result<std::vector<po::ImportUser>> GetByThirdIDs(
      define::ImportUserSource source, const std::vector<std::string>& third_ids) = 0;
  virtual Result<std::vector<std::string>> GetIdsByQuery(const ImportUserQuery& q) = 0;
  // The references of the rows of the query, newest first; with the query's
  // BeforeRowID and Limit, one keyset page of them.
  virtual Result<std::vector<ImportUserRef>> GetRefsByQuery(const ImportUserQuery& q) = 0;
  // Fills the searchable columns and inserts the row; the row receives its id
  // and times. Concurrent callers are written together, one statement a
  // batch; a batch that fails is written again row by row, so a bad row
  // fails its own caller only.
  virtual Status Insert(po::ImportUser& row) = 0;
  // Inserts rows the caller holds together (a fetched page) as Insert does
  // each, in statements of up to `max_batch` rows; the outcome of each row,
  // in order.
  virtual std::vector<Status> InsertPage(std::span<po::ImportUser> rows) = 0;
  // Writes the names, e-mail, attributes, status, type, source id, match,
  // worker, action, groups and searchable columns of the row with its unique
  // id, zero values included; updated_at stays.
  virtual Status Update(po::ImportUser& row) = 0;
  // Update of rows the caller holds together (a fetched page), up to
  // `max_batch` rows a statement; a statement that fails is written again row
  // by row. The outcome of each row, in order.
  virtual std::vector<Status> UpdatePage(std::span<po::ImportUser> rows) = 0;
  // status 1 and the action on the rows of those ids whose action differs.
  virtual Status UpdateActionByIDs(const Context& ctx, const std::vector<std::string>& unique_ids,
                                   po::ImportAction action) = 0;
  virtual Status UpdateMatchStatusByIDs(const Context& ctx,
                                        const std::vector<std::string>& unique_ids,
                                        po::MatchStatus status) = 0;
  virtual Status UpdateStatus(const Context& ctx, std::string_view unique_id,
                              po::ImportUserStatus status) = 0;
  virtual Status UpdateStatusByIDs(const Context& ctx, const std::vector<std::string>& unique_ids,
                                   po::ImportUserStatus status) = 0;
  // UpdateStatusByIDs and UpdateMatchStatusByIDs of the same rows in one
  // statement (each row written once).
  virtual Status UpdateStatusAndMatchByIDs(const Context& ctx,
                                           const std::vector<std::string>& unique_ids,
                                           po::ImportUserStatus status, po::MatchStatus match) = 0;
  // ... limited to the source's rows: ids of another source are left alone.
  virtual Status UpdateSourceStatusByIDs(const Context& ctx, define::ImportUserSource source,
                                         const std::vector<std::string>& unique_ids,
                                         po::ImportUserStatus status) = 0;
  virtual Status UpdateStatusBySource(const Context& ctx, define::ImportUserSource source,
                                      po::ImportUserStatus status) = 0;
};

struct ImportUserDaoOptions {
  // Rows written by one statement at most.
  size_t max_batch = 1000;
  // Batches written at the same time at most (each holds a connection).
  int max_writers = 3;
  // Rows bound by one statement at most.
  size_t max_bind_batch = 200;
  // The time given to inserted rows.
  clock::ClockPtr clock;
  // Called after each multi-row statement with its row count and whether it
  // was written (a failed one is then written row by row).
  std::function<void(size_t rows, bool written)> on_batch;
  // Called with the number of single-row inserts waiting for a statement
  // each time one more joins them.
  std::function<void(size_t waiting)> on_queue;
};

std::unique_ptr<ImportUserDao> NewImportUserDao(std::shared_ptr<db::DatabaseService> db,
                                                ImportUserDaoOptions options = {});

}  // namespace tavix::dao
