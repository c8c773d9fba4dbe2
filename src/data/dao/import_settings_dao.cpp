/*
 * Keeps the settings row of each user source and holds a copy of the newest one in memory. Reads
 * by source go to the database each time; GetLast is the one reader of the copy. A write that
 * succeeds drops the copy whichever source it touched, so the next GetLast asks the database
 * again. GetOrInit is built on Get and InsertIfAbsent and leaves it to a unique index over live
 * rows to decide which of two callers creates the row.
 */
#include "data/dao/import_settings_dao.h"

#include <mutex>

#include "data/dao/store.h"

namespace tavix::dao {
namespace {

using define::ImportUserSource;
using po::ImportSettings;

constexpr std::string_view kTable = "import_settings";

const po::Table<ImportSettings>& T() { return po::ImportSettingsTable(); }

Where BySource(ImportUserSource source) {
  Where w;
  w.Add("source = {}", static_cast<int64_t>(source));
  return w;
}

// The one cached entry, "import_settings_last"; an expired entry is dropped
// when it is next looked at.
class lastSettings {
 public:
  explicit lastSettings(clock::ClockPtr clock) : clock_(std::move(clock)) {}

  std::optional<ImportSettings> Get() {
    std::lock_guard lock(mu_);
    // The limit itself counts as expired: a row stored at steady time 100 s is served until just
    // before 400 s. The steady clock keeps this length when the system time is changed.
    if (value_ && clock_->Steady() >= expires_) value_.reset();
    return value_;
  }
  void Set(const ImportSettings& row) {
    std::lock_guard lock(mu_);
    value_ = row;
    expires_ = clock_->Steady() + kSettingsCacheLifetime;
  }
  void Drop() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  clock::ClockPtr clock_;
  std::mutex mu_;
  std::optional<ImportSettings> value_;  // guarded by mu_
  clock::SteadyTime expires_{};          // guarded by mu_
};

class importSettingsDao : public ImportSettingsDao {
 public:
  importSettingsDao(std::shared_ptr<db::DatabaseService> db, clock::ClockPtr clock)
      : db_(std::move(db)), last_(clock::OrSystem(std::move(clock))) {}

  Status Delete(ImportUserSource source) override {
    auto s = SoftDelete(*Db(), kTable, BySource(source));
    if (s) last_.Drop();
    return s;
  }

  Result<std::optional<ImportSettings>> Get(ImportUserSource source) override {
    return SelectFirst(*Db(), T(), BySource(source));
  }

  Result<std::optional<ImportSettings>> GetLast() override {
    if (auto cached = last_.Get()) return cached;
    auto row = SelectFirst(*Db(), T(), Where(), "ORDER BY id DESC");
    // Only a row that was found is kept. A failed read or an empty table is asked of the database
    // again next time.
    if (row && *row) last_.Set(**row);
    return row;
  }

  Result<ImportSettings> GetOrInit(bool vqs, ImportUserSource source) override {
    auto stored = Get(source);
    if (!stored) return Fail(stored.error());
    if (!*stored) {
      ImportSettings row;
      row.Source = source;
      row.SetDefaultOptions(vqs);
      // Another caller may create the row after the Get above, so this insert has to tolerate one
      // that already exists.
      auto inserted = InsertIfAbsent(row);
      if (!inserted) return Fail(inserted.error());
      if (*inserted) return row;
      // Another caller created it first: answer that row.
      stored = Get(source);
      if (!stored) return Fail(stored.error());
      if (!*stored) return Failf("import settings of source {} vanished", static_cast<int>(source));
    }
    ImportSettings row = std::move(**stored);
    // Changes the answered copy only. Nothing is written back here, so Get still shows the row as
    // stored.
    row.CheckNeedEnableOptions(vqs);
    return row;
  }

  Status Insert(ImportSettings& row) override {
    std::span<ImportSettings> one(&row, 1);
    auto s = T().Insert(*Db(), one);
    if (s) last_.Drop();
    return s;
  }

  Status Update(const ImportSettings& row) override {
    Where w = BySource(row.Source);
    // BySource has already bound the source in this parameter list; the SET values are bound after
    // it, and both parts are sent with the one list.
    auto set = T().RecordSet(row, w.params(), {"source"});
    if (!set) return Fail(set.error());
    auto s = dao::Update(*Db(), kTable, *set, w);
    if (s) last_.Drop();
    return s;
  }

  Status SetScheduleTaskID(ImportUserSource source, std::string_view task_id) override {
    Where w = BySource(source);
    ImportSettings row;
    row.ScheduleImportTaskID = std::string(task_id);
    // Naming the column writes it even when the task id is empty, which clears the stored one.
    // RecordSet, as Update uses it, would leave an empty field out.
    auto set = T().ColumnSet(row, {"schedule_import_task_id"}, w.params());
    if (!set) return Fail(set.error());
    auto s = dao::Update(*Db(), kTable, *set + ", updated_at = now()", w);
    if (s) last_.Drop();
    return s;
  }

  Status SetLastImportTime(ImportUserSource source, int64_t unix_seconds) override {
    Where w = BySource(source);
    ImportSettings row;
    row.LastImportTime = unix_seconds;
    auto set = T().ColumnSet(row, {"last_import_time"}, w.params());
    if (!set) return Fail(set.error());
    auto s = dao::Update(*Db(), kTable, *set + ", updated_at = now()", w);
    if (s) last_.Drop();
    return s;
  }

 private:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  // Inserts the row unless the source already has a live one; true when it
  // was inserted.
  Result<bool> InsertIfAbsent(ImportSettings& row) {
    db::Params params;
    std::span<const ImportSettings> one(&row, 1);
    // The conflict rule covers live rows only, so a source whose earlier row is marked deleted can
    // get a new one.
    auto sql = T().InsertStatement(one, params,
                                   "ON CONFLICT (source) WHERE deleted_at IS NULL DO NOTHING");
    if (!sql) return Fail(sql.error());
    auto answer = Db()->Query(*sql, params);
    if (!answer) return Fail(answer.error());
    last_.Drop();
    // A conflict is no error under DO NOTHING: the statement succeeds and returns no row, which
    // tells the two outcomes apart.
    if (answer->empty()) return false;
    std::span<ImportSettings> back(&row, 1);
    T().Returned(*answer, back);
    return true;
  }

  std::shared_ptr<db::DatabaseService> db_;
  lastSettings last_;
};

}  // namespace

std::unique_ptr<ImportSettingsDao> NewImportSettingsDao(std::shared_ptr<db::DatabaseService> db,
                                                        clock::ClockPtr clock) {
  return std::make_unique<importSettingsDao>(std::move(db), std::move(clock));
}

}  // namespace tavix::dao
