/*
 * Stores import runs and the log lines that belong to them, in two tables. A run is inserted,
 * updated while it goes on and closed with Finish; FailRunning closes every live run still marked
 * running. Log lines get a fresh unique id and their encrypted data just before they are written,
 * singly or in bulk through COPY with row-by-row inserts as the fallback. Both page reads build a
 * Where from the filters that are set and share ReadPage.
 */
#include "data/dao/import_record_dao.h"

#include "data/dao/store.h"
#include "lib/utils/random.h"

namespace tavix::dao {
namespace {

using define::ImportUserSource;
using po::ImportLog;
using po::ImportRecord;

Where BySource(ImportUserSource source) {
  Where w;
  w.Add("source = {}", static_cast<int64_t>(source));
  return w;
}

// Counts (when asked), then reads the page of `w` in `order`.
template <typename Row>
Result<Page<Row>> ReadPage(db::Executor& ex, const po::Table<Row>& t, const Where& w,
                           const std::optional<PageQuery>& page, std::string tail,
                           bool count_always) {
  Page<Row> out;
  // With count_always and no page, the count still runs and its failure fails the read, but
  // out.page stays unset and all matching rows are returned.
  if (page || count_always) {
    auto total = Count(ex, t.Name(), w);
    if (!total) return Fail(total.error());
    if (page) {
      // The page is worked out from the total, so the count has to come first. Its limit and
      // offset are appended after the ordering already in tail, as SQL requires.
      out.page = GetPageInfo(*page, *total);
      tail += PageTail(out.page->Offset(), out.page->Num);
    }
  }
  auto rows = Select(ex, t, w, tail);
  if (!rows) return Fail(rows.error());
  out.rows = std::move(*rows);
  return out;
}

class importRecordDao : public ImportRecordDao {
 public:
  explicit importRecordDao(std::shared_ptr<db::DatabaseService> db) : db_(std::move(db)) {}

  Status DeleteAll(const Context&, ImportUserSource source) override {
    return SoftDelete(*Db(), T().Name(), BySource(source));
  }

  Result<std::optional<ImportRecord>> Get(const Context&, std::string_view unique_id) override {
    Where w;
    w.Add("unique_id = {}", unique_id);
    return SelectFirst(*Db(), T(), w);
  }

  Result<std::optional<ImportRecord>> GetLast(const Context&) override {
    // Of runs created at the same instant the lowest id wins, whereas GetPage lists the highest id
    // first.
    return SelectFirst(*Db(), T(), Where(), "ORDER BY created_at DESC, id ASC");
  }

  Result<Page<ImportRecord>> GetPage(const Context&, const ImportRecordQuery& q) override {
    Where w;
    // kQen stands for no filter on the source, as do an empty trigger and a status of 0 below;
    // rows with those very values cannot be singled out.
    if (q.Source != ImportUserSource::kQen) w.Add("source = {}", static_cast<int64_t>(q.Source));
    if (!q.Trigger.empty()) w.Add("trigger = {}", q.Trigger);
    if (q.Status != 0) w.Add("status = {}", q.Status);
    return ReadPage(*Db(), T(), w, q.Page, "ORDER BY created_at DESC, id DESC", true);
  }

  Status Insert(const Context&, ImportRecord& row) override {
    std::span<ImportRecord> one(&row, 1);
    return T().Insert(*Db(), one);
  }

  Status Update(const Context&, const ImportRecord& row) override {
    Where w;
    auto set = T().RecordSet(row, w.params(), {"unique_id"});
    if (!set) return Fail(set.error());
    w.Add("unique_id = {}", row.UniqueID);
    return dao::Update(*Db(), T().Name(), *set, w);
  }

  Status Finish(const Context&, const ImportRecord& row) override {
    // Columns written even when zero or empty. A run that ends with new_user_num 0 gets that 0
    // stored, where Update would skip the field and keep the earlier number.
    static constexpr std::string_view kOutcome[] = {
        "status",          "error_msg",       "step",
        "over_import_num", "merge_user_num",  "update_user_num",
        "new_user_num",    "ignore_user_num", "deactivate_user_num"};
    Where w;
    auto exact = T().ColumnSet(row, kOutcome, w.params());
    if (!exact) return Fail(exact.error());
    // The skip list must name every column of kOutcome: one left out could be assigned twice,
    // which PostgreSQL rejects. A column skipped here but absent from kOutcome would not be
    // written at all.
    auto rest = T().RecordSet(
        row, w.params(),
        {"unique_id", "status", "error_msg", "step", "over_import_num", "merge_user_num",
         "update_user_num", "new_user_num", "ignore_user_num", "deactivate_user_num"});
    if (!rest) return Fail(rest.error());
    w.Add("unique_id = {}", row.UniqueID);
    return dao::Update(*Db(), T().Name(), *exact + ", " + *rest, w);
  }

  Result<int64_t> FailRunning(const Context&, std::string_view error_msg) override {
    Where w;
    w.Add("status = {}", po::kImportRecordRunning);
    // Each Bind returns the placeholder of its own value, so the text stays right in whichever
    // order the two arguments are evaluated. The answer is the number of rows changed.
    std::string set = fmt::format("status = {}, error_msg = {}, updated_at = now()",
                                  w.Bind(po::kImportRecordFailed), w.Bind(std::string(error_msg)));
    return Db()->Exec(fmt::format("UPDATE {} SET {} {}", T().Name(), set, w.Sql()), w.params());
  }

 private:
  static const po::Table<ImportRecord>& T() { return po::ImportRecordTable(); }
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  std::shared_ptr<db::DatabaseService> db_;
};

class importLogDao : public ImportLogDao {
 public:
  explicit importLogDao(std::shared_ptr<db::DatabaseService> db) : db_(std::move(db)) {}

  Status DeleteAll(const Context&, ImportUserSource source) override {
    return SoftDelete(*Db(), T().Name(), BySource(source));
  }

  Result<Page<ImportLog>> GetPage(const Context&, const ImportLogQuery& q) override {
    Where w;
    if (q.Source != ImportUserSource::kQen) w.Add("source = {}", static_cast<int64_t>(q.Source));
    if (!q.RecordID.empty()) w.Add("record_id = {}", q.RecordID);
    if (!q.Trigger.empty()) w.Add("trigger = {}", q.Trigger);
    if (q.Action != 0) w.Add("action = {}", q.Action);
    if (!q.Key.empty()) {
      // The search condition binds its values into w's list, next to those of the filters above.
      auto cond = db::KeySearchCondition(q.Key, w.params());
      if (!cond) return Fail(cond.error());
      w.Add(std::move(*cond));
    }
    // Names sort without regard to letter case, rows lacking the 'order' entry come last within
    // their action, and the id settles ties so that pages do not overlap.
    return ReadPage(*Db(), T(), w, q.Page,
                    "ORDER BY action ASC, upper(name_encrypt_data::jsonb->>'order') COLLATE "
                    "\"en-x-icu\" ASC NULLS LAST, id ASC",
                    false);
  }

  Status Insert(const Context&, ImportLog& row) override {
    // Replaces whatever unique id the caller had set. The encrypted data must be ready before the
    // insert, and if preparing it fails nothing is written.
    row.UniqueID = utils::NewUUID();
    if (auto s = row.InitEncryptData(); !s) return s;
    std::span<ImportLog> one(&row, 1);
    return T().Insert(*Db(), one);
  }

  std::vector<Status> InsertMany(const Context& ctx, std::span<ImportLog> rows) override {
    std::vector<Status> out(rows.size(), Ok());
    // Positions in rows that are fit to be written. If row 2 of 0 to 4 fails its preparation, this
    // holds 0, 1, 3, 4 and out[2] keeps the error, so results still line up with the input.
    std::vector<size_t> at;
    std::vector<std::string> ids = utils::NewUUIDs(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].UniqueID = std::move(ids[i]);
      if (auto s = rows[i].InitEncryptData(); !s) {
        out[i] = std::move(s);
        continue;
      }
      at.push_back(i);
    }
    for (size_t from = 0; from < at.size(); from += kLogBatch) {
      const size_t n = std::min(kLogBatch, at.size() - from);
      // A failed COPY stores none of its lines, so inserting them one by one cannot double them
      // and lets a bad row fail alone. After a successful COPY the rows' statuses stay Ok, and the
      // ids given by the table are not read back.
      if (Copy(rows, std::span<const size_t>(at).subspan(from, n))) continue;
      for (size_t k = 0; k < n; ++k) {
        ImportLog& row = rows[at[from + k]];
        std::span<ImportLog> one(&row, 1);
        out[at[from + k]] = T().Insert(*Db(), one);
      }
    }
    (void)ctx;
    return out;
  }

 private:
  static const po::Table<ImportLog>& T() { return po::ImportLogTable(); }
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  // One COPY of those lines; their ids and times are the table's defaults.
  Status Copy(std::span<const ImportLog> rows, std::span<const size_t> which) {
    // The lines and the statement must leave out the same columns, or values would land under the
    // wrong ones.
    const std::initializer_list<std::string_view> defaulted = {"id", "created_at", "updated_at"};
    std::string data;
    // A line that cannot be built ends the call before anything is sent. For 100 lines with a
    // first one of 200 bytes, 200 * (100 + 12) = 22400 bytes are reserved, an eighth to spare for
    // longer lines.
    for (size_t i : which) {
      if (auto s = T().CopyLine(rows[i], data, defaulted); !s) return s;
      // Room for the others at the size of the first, so the lines are not
      // moved again and again as the text grows.
      if (i == which.front()) data.reserve(data.size() * (which.size() + which.size() / 8));
    }
    return Db()->WithConn([&](db::Conn& c) -> Status {
      auto n = c.CopyIn(T().CopyStatement({}, defaulted), data);
      if (!n) return Fail(n.error());
      return Ok();
    });
  }

  std::shared_ptr<db::DatabaseService> db_;
};

}  // namespace

std::unique_ptr<ImportRecordDao> NewImportRecordDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<importRecordDao>(std::move(db));
}

std::unique_ptr<ImportLogDao> NewImportLogDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<importLogDao>(std::move(db));
}

}  // namespace tavix::dao
