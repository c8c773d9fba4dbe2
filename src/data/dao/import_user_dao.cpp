/*
 * Stages the users of an import in `import_user` and records their match, action and status.
 * Inserts fill the searchable columns and then go through one shared batcher, which has a writer
 * for many rows in one COPY and another for a single row. Page updates and worker bindings try a
 * whole batch first and go row by row when it fails, so a bad row does not fail its neighbours.
 * Counting, listing and id look-ups by query all build their condition in Conditions. Concurrent
 * calls share the batcher and a stock of sequence ids, which has its own mutex.
 */
#include "data/dao/import_user_dao.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "data/dao/batched_insert.h"
#include "data/dao/store.h"

namespace tavix::dao {
namespace {

using define::ImportUserSource;
using po::ImportUser;

constexpr std::string_view kTable = "import_user";

const po::Table<ImportUser>& T() { return po::ImportUserTable(); }

// The columns a staging look-up reads: not the searchable forms of the names
// and the address, which every write makes anew and no reader uses.
const std::string& LookUpColumns() {
  static const std::string list = T().SelectWithout({"name_encrypt_data", "email_encrypt_data"});
  return list;
}

std::string OrderSql(ImportUserOrder order) {
  switch (order) {
    // Match status comes first, then the `order` key of the name's JSON without regard to case.
    // The id at the end settles ties, so rows with equal names keep their places from one offset
    // page to the next.
    case ImportUserOrder::kAdminListing:
      return "ORDER BY match_status asc, upper(name_encrypt_data::jsonb->>'order'), id desc";
    case ImportUserOrder::kNewestFirst:
    // The default means newest first here, but GetIdsByQuery leaves the order out when the query
    // has no limit either.
    case ImportUserOrder::kDefault:
      break;
  }
  return "ORDER BY id desc";
}

Where BySource(ImportUserSource source) {
  Where w;
  w.Add("source = {}", static_cast<int64_t>(source));
  return w;
}

// third_party_id among those ids. Without an empty id among them the
// condition also says that the id is not empty, so that the live rows'
// unique (source, third_party_id) index serves the look-up: the planner
// cannot see that of a list of more than a hundred ids by itself, and
// would read all of the source's rows for every page.
void AnyThirdID(Where& w, const std::vector<std::string>& third_ids) {
  w.AnyText("third_party_id", third_ids);
  // With an empty id in the list the extra condition would drop rows that were asked for, so it is
  // left out. An empty list would pass this test, which is why the callers check for one first.
  if (std::none_of(third_ids.begin(), third_ids.end(),
                   [](const std::string& id) { return id.empty(); })) {
    w.Add("third_party_id <> ''");
  }
}

// The conditions of a query, in their fixed order.
Result<Where> Conditions(const ImportUserQuery& q) {
  Where w;
  // With kQen no source condition is added, so rows of every source match.
  if (q.Source != ImportUserSource::kQen) w.Add("source = {}", static_cast<int64_t>(q.Source));
  if (q.Status) w.Add("status = {}", *q.Status);
  if (!q.Statuses.empty()) w.AnyInt("status", q.Statuses);
  // A match status of 0 or less is taken as not given, while the plain status above counts
  // whenever it is set, even at 0.
  if (q.MatchStatus && *q.MatchStatus > 0) w.Add("match_status = {}", *q.MatchStatus);
  if (!q.MatchStatuses.empty()) w.AnyInt("match_status", q.MatchStatuses);
  if (!q.MatchWorkerID.empty()) w.Add("match_worker_id = {}", q.MatchWorkerID);
  if (q.Action) w.Add("action = {}", *q.Action);
  if (!q.ExcludeActions.empty()) w.NotAnyInt("action", q.ExcludeActions);
  if (!q.IncludeActions.empty()) w.AnyInt("action", q.IncludeActions);
  if (!q.IncludeThirdIDs.empty()) AnyThirdID(w, q.IncludeThirdIDs);
  if (!q.ExcludeThirdIDs.empty()) w.NotAnyText("third_party_id", q.ExcludeThirdIDs);
  if (q.Key && !q.Key->empty()) {
    // The search binds its values into this Where's parameters, so the text it returns fits this
    // statement only.
    auto cond = db::KeySearchCondition(*q.Key, w.params());
    if (!cond) return Fail(cond.error());
    w.Add(std::move(*cond));
  }
  if (!q.IncludeIDs.empty()) w.AnyText("unique_id", q.IncludeIDs);
  if (!q.ExcludeIDs.empty()) w.NotAnyText("unique_id", q.ExcludeIDs);
  // Continues a listing by id instead of an offset. If a page ended with ids 90, 88 and 85,
  // passing 85 goes on with the rows below it. This fits the orders by descending id, not the
  // admin listing, whose pages are not sorted by id first.
  if (q.BeforeRowID) w.Add("id < {}", *q.BeforeRowID);
  return w;
}

// " LIMIT n" of a keyset page; nothing without a limit.
std::string LimitTail(const ImportUserQuery& q) {
  // PostgreSQL refuses a negative LIMIT, so a limit of -5 becomes 0 and gives no rows.
  return q.Limit ? fmt::format(" LIMIT {}", std::max<int64_t>(0, *q.Limit)) : std::string();
}

class importUserDao : public ImportUserDao {
 public:
  importUserDao(std::shared_ptr<db::DatabaseService> db, ImportUserDaoOptions o)
      : db_(std::move(db)),
        clock_(clock::OrSystem(o.clock)),
        on_batch_(std::move(o.on_batch)),
        max_bind_batch_(o.max_bind_batch),
        max_batch_(o.max_batch),
        batcher_(
            [this](std::span<ImportUser* const> rows) {
              // Writes many rows at once and reports the number of rows and the outcome to
              // on_batch_; WriteOne, given to the batcher next, reports nothing. Both lambdas hold
              // `this`, so the object must stay at its address while the batcher lives.
              Status s = WriteBatch(rows);
              if (on_batch_) on_batch_(rows.size(), s.has_value());
              return s;
            },
            [this](ImportUser& row) { return WriteOne(row); }, o.max_batch, o.max_writers,
            std::move(o.on_queue)) {}

  Status BindWorker(const Context&, std::string_view unique_id,
                    std::string_view worker_id) override {
    ImportUser change;
    change.MatchWorkerID = std::string(worker_id);
    return RecordUpdate(change, ByUniqueID(unique_id));
  }

  std::vector<Status> BindWorkers(
      const Context& ctx,
      std::span<const std::pair<std::string, std::string>> id_workers) override {
    std::vector<Status> out;
    out.reserve(id_workers.size());
    // A configured size of 0 would never move the loop forward, so it counts as 1. With a size of
    // 500, 1200 pairs go out as 500, 500 and 200.
    const size_t step = std::max<size_t>(1, max_bind_batch_);
    for (size_t at = 0; at < id_workers.size(); at += step) {
      auto batch = id_workers.subspan(at, std::min(step, id_workers.size() - at));
      if (BindBatch(batch)) {
        out.insert(out.end(), batch.size(), Ok());
        continue;
      }
      // The failed statement changed nothing, so each of its pairs is tried again alone and gets
      // its own outcome. The results stay in the order of the input.
      for (const auto& [id, worker] : batch) out.push_back(BindWorker(ctx, id, worker));
    }
    return out;
  }

  Status BulkDelete(const Context&, const std::vector<std::string>& unique_ids) override {
    // An empty list is answered without a statement, as in the other methods that take a list of
    // ids.
    if (unique_ids.empty()) return Ok();
    Where w;
    w.AnyText("unique_id", unique_ids);
    return SoftDelete(*Db(), kTable, w);
  }

  Result<std::optional<std::string>> CheckUserIsBind(const Context&, ImportUserSource source,
                                                     std::string_view worker_id) override {
    Where w = BySource(source);
    w.Add("match_worker_id = {}", worker_id);
    // Applied (2), or pending (1) with an action other than new (1) and merge (2).
    w.Add("(status = 2 OR (status = 1 AND action NOT IN (1, 2)))");
    // When several staged users match the worker, the one with the lowest id is answered.
    auto ids = SelectTexts(*Db(), kTable, "unique_id", w, "ORDER BY id LIMIT 1");
    if (!ids) return Fail(ids.error());
    if (ids->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(ids->front()));
  }

  Result<std::map<std::string, std::string>> CheckUsersAreBound(
      const Context&, ImportUserSource source,
      const std::vector<std::string>& worker_ids) override {
    std::map<std::string, std::string> out;
    if (worker_ids.empty()) return out;
    Where w = BySource(source);
    w.AnyText("match_worker_id", worker_ids);
    w.Add("(status = 2 OR (status = 1 AND action NOT IN (1, 2)))");
    // DISTINCT ON keeps the first row of each worker in the given order, so the order must start
    // with match_worker_id. A worker with rows 4 and 9 gets row 4, the same answer CheckUserIsBind
    // gives. Workers without such a row are missing from the map.
    auto rows = Db()->Query(fmt::format("SELECT DISTINCT ON (match_worker_id) match_worker_id, "
                                        "unique_id FROM {} {} ORDER BY match_worker_id, id",
                                        kTable, w.Sql()),
                            w.params());
    if (!rows) return Fail(rows.error());
    for (size_t i = 0; i < rows->size(); ++i) {
      out.emplace(rows->Text(i, "match_worker_id"), rows->Text(i, "unique_id"));
    }
    return out;
  }

  Result<int64_t> Count(const ImportUserQuery& q) override {
    auto w = Conditions(q);
    if (!w) return Fail(w.error());
    return dao::Count(*Db(), kTable, *w);
  }

  Status Analyze(const Context&) override {
    // Refreshes the planner's statistics, which can be far off after many rows were written at
    // once.
    auto n = Db()->Exec(fmt::format("ANALYZE {}", kTable));
    if (!n) return Fail(n.error());
    return Ok();
  }

  Status DeleteAll(const Context&, ImportUserSource source) override {
    return SoftDelete(*Db(), kTable, BySource(source));
  }

  Status DeleteUmConfirm(const Context&, ImportUserSource source) override {
    Where w = BySource(source);
    w.Add("status <> {}", po::kImportUserApplied);
    return SoftDelete(*Db(), kTable, w);
  }

  Status DeleteUmConfirmByIDs(const Context&, const std::vector<std::string>& ids) override {
    if (ids.empty()) return Ok();
    Where w;
    w.Add("status <> {}", po::kImportUserApplied);
    // Staged deactivations stay even when their ids are listed. DeleteUmConfirm makes no such
    // exception.
    w.Add("action <> {}", po::kActionDeactivate);
    w.AnyText("unique_id", ids);
    return SoftDelete(*Db(), kTable, w);
  }

  Status DeleteUmConfirmByThirdIDs(const Context&,
                                   const std::vector<std::string>& third_ids) override {
    if (third_ids.empty()) return Ok();
    Where w;
    w.Add("status <> {}", po::kImportUserApplied);
    AnyThirdID(w, third_ids);
    return SoftDelete(*Db(), kTable, w);
  }

  Result<std::vector<po::ImportUserKey>> GetAllBySource(ImportUserSource source) override {
    return Select(*Db(), po::ImportUserKeyTable(), BySource(source));
  }

  Result<std::vector<std::string>> GetAllIDs(const Context&, ImportUserSource source) override {
    return SelectTexts(*Db(), kTable, "unique_id", BySource(source));
  }

  Result<std::vector<std::string>> GetAllThirdIDs(const Context&,
                                                  ImportUserSource source) override {
    // The grouping gives each id once, in no promised order.
    return SelectTexts(*Db(), kTable, "third_party_id", BySource(source),
                       "GROUP BY third_party_id");
  }

  Result<std::optional<ImportUser>> GetByEmail(ImportUserSource source,
                                               std::string_view email) override {
    // The address is stored encrypted, so the look-up compares cipher texts. It finds a row only
    // because equal addresses encrypt to equal texts; a random element in the encryption would
    // break it.
    auto enc = db::CipherText{std::string(email)}.Value();
    if (!enc) return Fail(enc.error());
    Where w = BySource(source);
    w.Add("email = {}", std::move(*enc));
    return SelectFirst(*Db(), T(), w);
  }

  Result<ImportUserPage> GetByQuery(const ImportUserQuery& q) override {
    auto w = Conditions(q);
    if (!w) return Fail(w.error());
    auto db = Db();
    ImportUserPage out;
    std::string tail = OrderSql(q.Order);
    if (q.Page) {
      // The total has to be known first, since the page's offset is worked out from it. When a
      // page is asked for, the query's Limit is not used.
      auto total = dao::Count(*db, kTable, *w);
      if (!total) return Fail(total.error());
      out.page = GetPageInfo(*q.Page, *total);
      tail += PageTail(out.page->Offset(), out.page->Num);
    } else {
      tail += LimitTail(q);
    }
    // Rows read without the search forms must not be taken as complete. Update and UpdatePage fill
    // those two columns anew before they write, so such rows can still be saved through them.
    auto rows = SelectColumns(*db, T(), q.WithoutSearchForms ? LookUpColumns() : T().SelectList(),
                              *w, tail);
    if (!rows) return Fail(rows.error());
    out.rows = std::move(*rows);
    return out;
  }

  Result<std::optional<ImportUser>> GetByThirdID(ImportUserSource source,
                                                 std::string_view third_id) override {
    Where w = BySource(source);
    w.Add("third_party_id = {}", third_id);
    return SelectFirstColumns(*Db(), T(), LookUpColumns(), w);
  }

  Result<std::vector<ImportUser>> GetByThirdIDs(
      ImportUserSource source, const std::vector<std::string>& third_ids) override {
    if (third_ids.empty()) return std::vector<ImportUser>();
    Where w = BySource(source);
    AnyThirdID(w, third_ids);
    return SelectColumns(*Db(), T(), LookUpColumns(), w, "ORDER BY id");
  }

  Result<std::vector<std::string>> GetIdsByQuery(const ImportUserQuery& q) override {
    auto w = Conditions(q);
    if (!w) return Fail(w.error());
    // A limit needs an order, because otherwise the database is free to choose which rows it
    // keeps. Without a limit all matching ids come back, and the sort is spared unless the query
    // asks for one.
    std::string order = q.Order == ImportUserOrder::kDefault && !q.Limit ? "" : OrderSql(q.Order);
    return SelectTexts(*Db(), kTable, "unique_id", *w, order + LimitTail(q));
  }

  Result<std::vector<ImportUserRef>> GetRefsByQuery(const ImportUserQuery& q) override {
    auto w = Conditions(q);
    if (!w) return Fail(w.error());
    // Sorted by descending id whatever order the query names, so the last id of one answer can
    // serve as BeforeRowID of the next.
    auto rows = Db()->Query(
        fmt::format("SELECT id, unique_id, third_party_id, match_worker_id FROM {} {} ORDER BY id "
                    "desc{}",
                    kTable, w->Sql(), LimitTail(q)),
        w->params());
    if (!rows) return Fail(rows.error());
    std::vector<ImportUserRef> out;
    out.reserve(rows->size());
    for (size_t i = 0; i < rows->size(); ++i) {
      out.push_back({rows->Int(i, "id"), rows->Text(i, "unique_id"),
                     rows->Text(i, "third_party_id"), rows->Text(i, "match_worker_id")});
    }
    return out;
  }

  Status Insert(ImportUser& row) override {
    // Must come before the batcher, whose writers store the searchable columns as they find them.
    // A row that fails here never joins a batch.
    if (auto s = row.InitEncryptData(); !s) return s;
    return batcher_.Insert(row);
  }

  std::vector<Status> InsertPage(std::span<ImportUser> rows) override {
    std::vector<Status> out(rows.size(), Ok());
    std::vector<size_t> ready;  // rows whose searchable columns could be filled
    ready.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto s = rows[i].InitEncryptData(); !s) {
        out[i] = std::move(s);
      } else {
        ready.push_back(i);
      }
    }
    // When every row is ready the caller's span is written in place, with no rows moved.
    if (ready.size() == rows.size()) return batcher_.InsertAll(rows);
    std::vector<ImportUser> good;
    good.reserve(ready.size());
    // The batcher takes one unbroken span, so the good rows are moved together for the write and
    // moved back afterwards with their ids and times. If row 1 of rows 0 to 2 failed, ready is {0,
    // 2}, and good[1] and its outcome return to position 2.
    for (size_t i : ready) good.push_back(std::move(rows[i]));
    auto written = batcher_.InsertAll(good);
    for (size_t k = 0; k < ready.size(); ++k) {
      rows[ready[k]] = std::move(good[k]);
      out[ready[k]] = std::move(written[k]);
    }
    return out;
  }

  Status Update(ImportUser& row) override {
    if (auto s = row.InitEncryptData(); !s) return s;
    return WriteUpdate(row);
  }

  std::vector<Status> UpdatePage(std::span<ImportUser> rows) override {
    std::vector<Status> out(rows.size(), Ok());
    std::vector<ImportUser*> ready;  // rows whose searchable columns could be filled
    ready.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto s = rows[i].InitEncryptData(); !s) {
        out[i] = std::move(s);
      } else {
        ready.push_back(&rows[i]);
      }
    }
    const size_t step = std::max<size_t>(1, max_batch_);
    for (size_t at = 0; at < ready.size(); at += step) {
      std::span<ImportUser* const> batch(ready.data() + at, std::min(step, ready.size() - at));
      // A batch of one gains nothing from the temporary table and goes straight to WriteUpdate,
      // without a report to on_batch_. With a step of 2, five ready rows make two batches and one
      // single row.
      if (batch.size() > 1) {
        Status s = UpdateBatch(batch);
        if (on_batch_) on_batch_(batch.size(), s.has_value());
        if (s) continue;
      }
      // The pointers lead into the caller's span, so the distance from its start is the row's
      // place in the answer, even when rows before it were left out.
      for (ImportUser* row : batch) out[static_cast<size_t>(row - rows.data())] = WriteUpdate(*row);
    }
    return out;
  }

  Status UpdateActionByIDs(const Context&, const std::vector<std::string>& ids,
                           po::ImportAction action) override {
    if (ids.empty()) return Ok();
    ImportUser change;
    // The new action also puts the row back to pending, as an earlier outcome belonged to the old
    // action. Rows that already have this action are excluded below, so their status stays as it
    // is.
    change.Status = po::kImportUserPending;
    change.Action = action;
    Where w;
    w.AnyText("unique_id", ids);
    w.Add("action <> {}", action);
    return RecordUpdate(change, std::move(w));
  }

  Status UpdateMatchStatusByIDs(const Context&, const std::vector<std::string>& ids,
                                po::MatchStatus status) override {
    if (ids.empty()) return Ok();
    Where w;
    w.AnyText("unique_id", ids);
    return SetInt("match_status", status, std::move(w));
  }

  Status UpdateStatus(const Context&, std::string_view unique_id,
                      po::ImportUserStatus status) override {
    return SetInt("status", status, ByUniqueID(unique_id));
  }

  Status UpdateStatusByIDs(const Context&, const std::vector<std::string>& ids,
                           po::ImportUserStatus status) override {
    if (ids.empty()) return Ok();
    Where w;
    w.AnyText("unique_id", ids);
    return SetInt("status", status, std::move(w));
  }

  Status UpdateStatusAndMatchByIDs(const Context&, const std::vector<std::string>& ids,
                                   po::ImportUserStatus status, po::MatchStatus match) override {
    if (ids.empty()) return Ok();
    Where w;
    w.AnyText("unique_id", ids);
    // The two Bind calls may run in either order. Each one returns the placeholder of its own
    // value, so the statement is right whichever is numbered first.
    std::string set = fmt::format("status = {}, match_status = {}", w.Bind(status), w.Bind(match));
    return dao::Update(*Db(), kTable, set, w);
  }

  Status UpdateSourceStatusByIDs(const Context&, ImportUserSource source,
                                 const std::vector<std::string>& ids,
                                 po::ImportUserStatus status) override {
    if (ids.empty()) return Ok();
    Where w = BySource(source);
    w.AnyText("unique_id", ids);
    return SetInt("status", status, std::move(w));
  }

  Status UpdateStatusBySource(const Context&, ImportUserSource source,
                              po::ImportUserStatus status) override {
    return SetInt("status", status, BySource(source));
  }

 private:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  static Where ByUniqueID(std::string_view unique_id) {
    Where w;
    w.Add("unique_id = {}", unique_id);
    return w;
  }

  // The columns an update writes, zero values included.
  static constexpr std::array<std::string_view, 13> kUpdatedColumns = {"first_name",
                                                                       "last_name",
                                                                       "email",
                                                                       "attribute",
                                                                       "status",
                                                                       "type",
                                                                       "third_party_id",
                                                                       "match_status",
                                                                       "match_worker_id",
                                                                       "action",
                                                                       "group_ids",
                                                                       "name_encrypt_data",
                                                                       "email_encrypt_data"};

  Status WriteUpdate(const ImportUser& row) {
    Where w;
    // Writes these columns even when the row holds empty values, so the caller must pass a
    // complete row. Both searchable columns are among them and need InitEncryptData first. The
    // column updated_at is not in the list.
    auto set = T().ColumnSet(row, kUpdatedColumns, w.params());
    if (!set) return Fail(set.error());
    w.Add("unique_id = {}", row.UniqueID);
    return dao::Update(*Db(), kTable, *set, w);
  }

  // The rows of the batch copied into a table of the transaction, then one
  // UPDATE from it: all or nothing.
  Status UpdateBatch(std::span<ImportUser* const> rows) {
    constexpr std::string_view kChanges = "import_user_changes";
    std::string data;
    // Just a first guess at the size, 1,024,000 bytes for 500 rows; longer lines make the string
    // grow.
    data.reserve(rows.size() * 2048);
    // All lines are built before a connection is taken, so a row that cannot be encoded ends the
    // batch without a transaction.
    for (const ImportUser* r : rows) {
      if (auto s = T().CopyLine(*r, data); !s) return s;
    }
    std::string set;
    for (std::string_view col : kUpdatedColumns) {
      // Gives "first_name = c.first_name, last_name = c.last_name" and so on, where c is the
      // temporary table.
      if (!set.empty()) set += ", ";
      set += fmt::format("{0} = c.{0}", col);
    }
    // Every statement has to run on this one connection, because a temporary table and an open
    // transaction belong to a single session.
    return Db()->WithConn([&](db::Conn& c) -> Status {
      auto run = [&]() -> Status {
        if (auto n = c.Exec("BEGIN"); !n) return Fail(n.error());
        // Takes over the columns but no rows, defaults or indexes. ON COMMIT DROP frees the name,
        // so the next batch on the same connection can create the table again.
        if (auto n = c.Exec(fmt::format("CREATE TEMP TABLE {} ON COMMIT DROP AS SELECT * FROM {} "
                                        "WITH NO DATA",
                                        kChanges, kTable));
            !n) {
          return Fail(n.error());
        }
        if (auto n = c.CopyIn(T().CopyStatement(kChanges), data); !n) return Fail(n.error());
        // Joined by unique_id, so an id should appear once in a batch: with two copied rows for
        // one user PostgreSQL applies only one of them, and which one is not defined.
        if (auto n = c.Exec(fmt::format("UPDATE {} AS u SET {} FROM {} AS c WHERE u.unique_id = "
                                        "c.unique_id AND u.deleted_at IS NULL",
                                        kTable, set, kChanges));
            !n) {
          return Fail(n.error());
        }
        if (auto n = c.Exec("COMMIT"); !n) return Fail(n.error());
        return Ok();
      };
      Status s = run();
      // Ends the broken transaction, and the temporary table with it, before the connection is
      // used again. The result is ignored so that the caller gets the error that stopped the
      // batch.
      if (!s) (void)c.Exec("ROLLBACK");
      return s;
    });
  }

  // One statement binding every pair of the batch.
  Status BindBatch(std::span<const std::pair<std::string, std::string>> batch) {
    std::vector<std::string> ids, workers;
    ids.reserve(batch.size());
    workers.reserve(batch.size());
    // The two arrays are paired by position in unnest, so both must be filled in step. An id
    // listed twice with different workers gets one of them, not predictably.
    for (const auto& [id, worker] : batch) {
      ids.push_back(id);
      workers.push_back(worker);
    }
    // Built with false because the table has an alias here; the condition for live rows is added
    // below with that alias.
    Where w(false);
    std::string ids_p = w.Bind(po::TextArray(ids));
    std::string workers_p = w.Bind(po::TextArray(workers));
    w.Add("u.unique_id = v.uid");
    // The same ids once more as a condition on the table itself, so that the
    // rows are found through the unique_id index whatever the planner makes
    // of the unnest (without it a freshly filled table is scanned whole for
    // every batch).
    w.Add(fmt::format("u.unique_id = ANY({}::text[])", ids_p));
    w.Add("u.deleted_at IS NULL");
    auto n = Db()->Exec(
        fmt::format("UPDATE {} AS u SET match_worker_id = v.wid, updated_at = now() FROM "
                    "unnest({}::text[], {}::text[]) AS v(uid, wid) {}",
                    kTable, ids_p, workers_p, w.Sql()),
        w.params());
    if (!n) return Fail(n.error());
    return Ok();
  }

  // A named-column update of one integer column (updated_at stays).
  Status SetInt(std::string_view col, int64_t value, Where w) {
    std::string set = fmt::format("{} = {}", col, w.Bind(value));
    return dao::Update(*Db(), kTable, set, w);
  }

  // The non-empty fields of `change` and updated_at, on the rows of `w`.
  Status RecordUpdate(const ImportUser& change, Where w) {
    // The SET placeholders follow the condition's.
    auto set = T().RecordSet(change, w.params());
    if (!set) return Fail(set.error());
    return dao::Update(*Db(), kTable, *set, w);
  }

  void Stamp(ImportUser& row) const {
    // PostgreSQL keeps microseconds, so finer digits are cut off here and the row in memory equals
    // the stored one.
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now());
    // A time the caller has set is kept; only the zero value counts as unset.
    if (row.CreatedAt == po::Time{}) row.CreatedAt = now;
    if (row.UpdatedAt == po::Time{}) row.UpdatedAt = now;
  }

  Status WriteOne(ImportUser& row) {
    Stamp(row);
    std::span<ImportUser> one(&row, 1);
    return T().Insert(*Db(), one);
  }

  // `n` ids from the table's sequence. They are drawn a block at a time and
  // kept, so that most batches are one COPY with no round trip before it.
  Result<std::vector<int64_t>> TakeIds(db::Conn& c, size_t n) {
    std::vector<int64_t> out;
    out.reserve(n);
    std::unique_lock lock(ids_mu_);
    // Checked again after every draw, because the lock is open during the query and another caller
    // may have used up the new ids. Callers that find enough spare ids do not wait for that round
    // trip.
    while (spare_ids_.size() < n) {
      lock.unlock();
      auto ids = c.Query(
          "SELECT nextval(pg_get_serial_sequence('import_user', 'id')) AS id "
          "FROM generate_series(1, $1) ORDER BY 1",
          {static_cast<int64_t>(std::max(n, kIdBlock))});
      if (!ids) return Fail(ids.error());
      lock.lock();
      for (size_t i = 0; i < ids->size(); ++i) spare_ids_.push_back(ids->Int(i, "id"));
    }
    // Still under the lock taken before the last size check, so the ids counted there cannot go to
    // another caller.
    for (size_t i = 0; i < n; ++i) {
      out.push_back(spare_ids_.front());
      spare_ids_.pop_front();
    }
    return out;
  }

  // One COPY of every row; the rows get their ids and times only once it is
  // written.
  Status WriteBatch(std::span<ImportUser* const> rows) {
    return Db()->WithConn([&](db::Conn& c) -> Status {
      // COPY returns no ids, so they are drawn beforehand and written as part of the rows. Ids of
      // a batch that fails are not put back and leave gaps in the sequence.
      auto ids = TakeIds(c, rows.size());
      if (!ids) return Fail(ids.error());
      struct Header {
        int64_t id;
        po::Time created, updated;
      };
      std::vector<Header> before;
      before.reserve(rows.size());
      std::string data;
      data.reserve(rows.size() * 2048);
      Status s = Ok();
      // Stops at the first row that cannot be encoded. The old values are saved before a row is
      // changed, so `before` covers exactly the rows touched: if row 3 of 10 fails, it holds rows
      // 0 to 3.
      for (size_t i = 0; i < rows.size() && s; ++i) {
        ImportUser& r = *rows[i];
        before.push_back({r.Id, r.CreatedAt, r.UpdatedAt});
        r.Id = (*ids)[i];
        Stamp(r);
        s = T().CopyLine(r, data);
      }
      if (s) {
        auto n = c.CopyIn(T().CopyStatement(), data);
        if (n) return Ok();
        s = Fail(n.error());
      }
      // Gives the rows back their earlier id and times, so that a failed batch leaves no trace in
      // them and a later write starts from what the caller passed.
      for (size_t i = 0; i < before.size(); ++i) {
        rows[i]->Id = before[i].id;
        rows[i]->CreatedAt = before[i].created;
        rows[i]->UpdatedAt = before[i].updated;
      }
      return s;
    });
  }

  static constexpr size_t kIdBlock = 1000;

  std::shared_ptr<db::DatabaseService> db_;
  clock::ClockPtr clock_;
  std::function<void(size_t, bool)> on_batch_;
  size_t max_bind_batch_;
  size_t max_batch_;
  BatchedInsert<ImportUser> batcher_;
  std::mutex ids_mu_;
  // Drawn from the sequence but not yet used, taken from the front. Blocks drawn by concurrent
  // callers may be added in either order, so ids need not rise from batch to batch; those left
  // when the object goes are never used.
  std::deque<int64_t> spare_ids_;  // guarded by ids_mu_
};

}  // namespace

std::unique_ptr<ImportUserDao> NewImportUserDao(std::shared_ptr<db::DatabaseService> db,
                                                ImportUserDaoOptions options) {
  return std::make_unique<importUserDao>(std::move(db), std::move(options));
}

}  // namespace tavix::dao
