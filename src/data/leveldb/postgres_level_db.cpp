/*
 * Keeps key-value pairs as rows of one PostgreSQL table and deletes by marking a row instead of
 * removing it. The store class turns interface calls into calls on the data-access object, which
 * builds the SQL, binds its arguments as parameters and works on live rows. An optional hook sits
 * between the two: values pass through it before an upsert and again after a read, so the table
 * holds the hook's form. Failed queries come back as errors, except from the count and existence
 * calls, whose return types have no room for one.
 */
#include "data/leveldb/postgres_level_db.h"

#include <stdexcept>

namespace tavix::leveldb {
namespace {

// RowAt reads these columns by name, so the aliases and RowAt must change together.
constexpr std::string_view kColumns =
    "id, key, value, status, extract(epoch from create_time)::bigint AS create_time, "
    "extract(epoch from update_time)::bigint AS update_time";

LevelDBPO RowAt(const db::Rows& rows, size_t i) {
  LevelDBPO po;
  po.Id = rows.Int(i, "id");
  po.Key = rows.Text(i, "key");
  po.Value = rows.Text(i, "value");
  po.Status = static_cast<int>(rows.Int(i, "status"));
  po.CreateTime = rows.Int(i, "create_time");
  po.UpdateTime = rows.Int(i, "update_time");
  return po;
}

// The prefix "a/" gives "a/%". An empty prefix gives "%", which matches every key, so DeletePrefix
// would then mark all live rows deleted.
std::string Pattern(std::string_view prefix) { return std::string(prefix) + "%"; }

class PostgresLevelDB : public ldb::LevelDB {
 public:
  PostgresLevelDB(log::LoggerPtr l, std::shared_ptr<db::OrmDB> db,
                  std::shared_ptr<const ldb::Hook> hook)
      : l_(std::move(l)), dao_(std::move(db)), hook_(std::move(hook)) {}

  Status AddLink() override { return Fail(ImplementMe()); }
  Status CreateLink() override { return Fail(ImplementMe()); }
  Status DeleteLink() override { return Fail(ImplementMe()); }
  Status GetLinks() override { return Fail(ImplementMe()); }
  Status HasLinks() override { return Fail(ImplementMe()); }

  Status Close() override {
    // Closes base_ alone; the database handle is shared with its other owners and is not touched.
    base_.Close();
    return Ok();
  }
  bool IsClosed() const override { return base_.IsClosed(); }
  void SetErrorCallback(closer::HandleErrorFunc f) override {
    base_.SetErrorCallback(std::move(f));
  }
  Status Prepare() override { return Ok(); }
  // Values already stored keep the form the earlier hook gave them, so a new hook must be able to
  // read them.
  void SetHook(std::shared_ptr<const ldb::Hook> hook) override { hook_ = std::move(hook); }

  Result<std::string> Get(std::string_view key) override {
    auto row = dao_.GetByKey(key);
    if (!row) return Fail(Error::Wrap(row.error(), "Get, key=" + std::string(key)));
    // A missing or deleted key gets its own error, unwrapped, so callers can tell it from a failed
    // query, which carries the key in its text.
    if (!*row) return Fail(ldb::ErrNotFound());
    return OnGet(key, (*row)->Value);
  }

  Status Set(std::string_view key, std::string_view value) override {
    // The table receives the hook's result, not the caller's value; OnGet has to be able to turn
    // it back.
    std::string stored = hook_ ? hook_->OnSet(key, value) : std::string(value);
    if (auto st = dao_.Upsert(key, stored); !st) {
      l_->Warnf("insert failed {}", st.error());
      return st;
    }
    return Ok();
  }

  Status Delete(std::string_view key) override {
    if (auto st = dao_.DeleteByKey(key); !st) {
      l_->Warnf("Delete failed {}", st.error());
      return st;
    }
    return Ok();
  }

  ldb::Data GetData(std::string_view key) override {
    ldb::Data d;
    d.SetKey(std::string(key));
    auto v = Get(key);
    if (v) {
      d.SetValue(std::move(*v));
    } else {
      // The error travels inside the Data, so the caller must check Err() before using the value.
      d.SetErr(v.error());
    }
    return d;
  }

  Status SetData(const ldb::Data& data) override {
    // Data from a failed read is refused with its own error, so it cannot overwrite the stored
    // value.
    if (data.Err()) return Fail(*data.Err());
    return Set(data.Key(), data.Value());
  }

  Status DeleteData(const ldb::Data& data) override { return Delete(data.Key()); }

  Result<std::vector<ldb::Data>> GetPrefix(std::string_view prefix) override {
    auto rows = dao_.ListPrefix(prefix);
    if (!rows) {
      l_->Warnf("list prefix failed {}", rows.error());
      return Fail(rows.error());
    }
    std::vector<ldb::Data> out;
    out.reserve(rows->size());
    // Each value goes through the hook on its own, and the list keeps the id order of the query.
    for (auto& po : *rows) out.emplace_back(po.Key, OnGet(po.Key, po.Value));
    return out;
  }

  Result<std::map<std::string, ldb::Data>> GetMapPrefix(std::string_view prefix) override {
    auto list = GetPrefix(prefix);
    if (!list) return Fail(list.error());
    std::map<std::string, ldb::Data> out;
    // The map orders by key, not by row id; emplace would keep the first entry if a key came
    // twice.
    for (auto& d : *list) out.emplace(d.Key(), d);
    return out;
  }

  Status DeletePrefix(std::string_view prefix) override { return dao_.DeletePrefix(prefix); }

  int64_t CountByPrefix(std::string_view prefix) override {
    // A failed query also counts as 0, without a log line.
    return dao_.CountPrefix(prefix).value_or(0);
  }

  // True when a live row has the key; a failed query reads as false, so false does not prove the
  // key is absent.
  bool Exit(std::string_view key) override { return dao_.ExistByKey(key).value_or(false); }

  Result<std::string> GetJson(std::string_view key) override { return GetData(key).Get(); }

  Result<std::vector<std::string>> GetJsonPrefix(std::string_view prefix) override {
    auto list = GetPrefix(prefix);
    if (!list) return Fail(list.error());
    std::vector<std::string> out;
    for (auto& d : *list) out.push_back(d.Value());
    return out;
  }

  Status SetJson(std::string_view key, std::string_view json) override {
    // The text is stored as given; nothing here checks that it is JSON.
    return SetData(ldb::Data(std::string(key), std::string(json)));
  }

 private:
  std::string OnGet(std::string_view key, const std::string& stored) const {
    return hook_ ? hook_->OnGet(key, stored) : stored;
  }

  log::LoggerPtr l_;
  LevelDBDAO dao_;
  std::shared_ptr<const ldb::Hook> hook_;  // set at start-up, before sharing
  closer::CloseableBase base_;
};

}  // namespace

Result<std::optional<LevelDBPO>> LevelDBDAO::GetByKey(std::string_view key) {
  // There are three outcomes: an error, an empty optional when no live row matches, or the row
  // with the lowest id.
  auto rows = db_->Query(fmt::format("SELECT {} FROM leveldb WHERE key = $1 AND leveldb.status=1 "
                                     "ORDER BY id LIMIT 1",
                                     kColumns),
                         {db::Param(key)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<LevelDBPO>();
  return std::optional<LevelDBPO>(RowAt(*rows, 0));
}

Result<bool> LevelDBDAO::ExistByKey(std::string_view key) {
  auto rows = db_->Query(
      "SELECT count(*) > 0 AS found FROM leveldb WHERE key = $1 AND "
      "leveldb.status=1",
      {db::Param(key)});
  if (!rows) return Fail(rows.error());
  // An aggregate without GROUP BY returns exactly one row, so row 0 is there even when no key
  // matches.
  return rows->Bool(0, "found");
}

Status LevelDBDAO::Upsert(std::string_view key, std::string_view value) {
  // ON CONFLICT needs a unique index on key limited to rows with status 1. Deleted rows lie
  // outside it, so setting a deleted key inserts a new row and leaves the old one marked.
  auto n = db_->Exec(
      "INSERT INTO leveldb (key, value, status, create_time, update_time) "
      "VALUES ($1, $2, 1, now(), now()) "
      "ON CONFLICT (key) WHERE status = 1 DO UPDATE SET value = EXCLUDED.value",
      {db::Param(key), db::Param::Bytes(std::string(value))});
  if (!n) return Fail(n.error());
  return Ok();
}

Status LevelDBDAO::DeleteByKey(std::string_view key) {
  // The row count is not looked at, so deleting a key that has no live row also succeeds.
  auto n = db_->Exec("UPDATE leveldb SET status = 2 WHERE key = $1 AND leveldb.status=1",
                     {db::Param(key)});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<LevelDBPO>> LevelDBDAO::ListPrefix(std::string_view prefix) {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM leveldb WHERE key like $1 AND leveldb.status=1 ORDER BY id",
                  kColumns),
      {db::Param(Pattern(prefix))});
  if (!rows) return Fail(rows.error());
  std::vector<LevelDBPO> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(RowAt(*rows, i));
  return out;
}

Status LevelDBDAO::DeletePrefix(std::string_view prefix) {
  auto n = db_->Exec("UPDATE leveldb SET status = 2 WHERE key like $1 AND leveldb.status=1",
                     {db::Param(Pattern(prefix))});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int64_t> LevelDBDAO::CountPrefix(std::string_view prefix) {
  auto rows = db_->Query("SELECT count(*) AS n FROM leveldb WHERE key like $1 AND leveldb.status=1",
                         {db::Param(Pattern(prefix))});
  if (!rows) return Fail(rows.error());
  return rows->Int(0, "n");
}

// A null hook stores and returns values unchanged. The logger and the database must not be null,
// since both are dereferenced without a check.
std::unique_ptr<ldb::LevelDB> NewPostgresLevelDB(log::LoggerPtr logger,
                                                 std::shared_ptr<db::OrmDB> db,
                                                 std::shared_ptr<const ldb::Hook> hook) {
  return std::make_unique<PostgresLevelDB>(std::move(logger), std::move(db), std::move(hook));
}

}  // namespace tavix::leveldb
