/*
 * Reads and writes the identity-provider rows and the SCIM users, groups and memberships. The
 * provider store stands alone, while the three SCIM stores inherit their common operations from
 * one template that is given a table description and the columns a search may name. A Where
 * gathers conditions together with their bound values, so SET values and conditions of one
 * statement must go through the same Where. Deletion marks rows, and the default Where hides
 * marked ones. Lookups by user or group name encrypt the searched text first and compare it with
 * the stored value.
 */
#include "data/dao/idp_dao.h"

#include "data/dao/store.h"

namespace tavix::dao {
namespace {

using po::IdpPO;
using po::ScimGroupMember;
using po::ScimGroupPO;
using po::ScimUserPO;

Where ByUniqueID(std::string_view unique_id, bool live_only = true) {
  Where w(live_only);
  w.Add("unique_id = {}", unique_id);
  return w;
}

// Shared by the provider store and the SCIM stores. Empty fields are left out of the set, so this
// cannot clear a column; UpdateExternalIDToo exists for the one column that needs it. The unique
// id is skipped because it selects the row.
template <typename Row>
Status RecordUpdateByUniqueID(db::Executor& ex, const po::Table<Row>& t, const Row& row) {
  Where w;
  // Binding the set into w's list before the condition is added keeps the numbering whole: three
  // set values take $1 to $3 and the unique id $4.
  auto set = t.RecordSet(row, w.params(), {"unique_id"});
  if (!set) return Fail(set.error());
  w.Add("unique_id = {}", row.UniqueID);
  return Update(ex, t.Name(), *set, w);
}

class idpDao : public IdpDao {
 public:
  // The factory's default clock is null, so OrSystem has to supply one before UpdateLastSyncTime
  // calls it.
  idpDao(std::shared_ptr<db::DatabaseService> db, clock::ClockPtr clock)
      : db_(std::move(db)), clock_(clock::OrSystem(std::move(clock))) {}

  Result<bool> CheckIdExist(const Context&, std::string_view unique_id) override {
    // Deleted rows count here, so an id stays reported as existing after Delete, which only marks
    // its row.
    auto ids = SelectTexts(*Db(), T().Name(), "unique_id", ByUniqueID(unique_id, false), "LIMIT 1");
    if (!ids) return Fail(ids.error());
    return !ids->empty();
  }

  Status Delete(const Context&, std::string_view unique_id) override {
    return SoftDelete(*Db(), T().Name(), ByUniqueID(unique_id));
  }

  Result<std::optional<po::IdpStatus>> ExistByAPIKeyHash(const Context&,
                                                         std::string_view hash) override {
    Where w;
    w.Add("api_key_hash = {}", hash);
    // If several live rows share the hash, the one with the lowest id decides the status.
    auto rows = Db()->Query(fmt::format("SELECT status FROM idp {} ORDER BY id LIMIT 1", w.Sql()),
                            w.params());
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<po::IdpStatus>();
    return std::optional<po::IdpStatus>(rows->Int(0, "status"));
  }

  Result<std::optional<IdpPO>> GetByUniqueId(const Context&, std::string_view unique_id) override {
    return SelectFirst(*Db(), T(), ByUniqueID(unique_id));
  }

  Result<std::optional<IdpPO>> GetLast(const Context&) override {
    return SelectFirst(*Db(), T(), Where(), "ORDER BY id DESC");
  }

  Status Insert(const Context&, IdpPO& row) override {
    std::span<IdpPO> one(&row, 1);
    return T().Insert(*Db(), one);
  }

  Status Restore(const Context&, std::string_view unique_id) override {
    // The live filter is off because the rows to bring back have deleted_at set. Live rows with
    // the id match too and merely get a new updated_at.
    return dao::Update(*Db(), T().Name(), "deleted_at = NULL, updated_at = now()",
                       ByUniqueID(unique_id, false));
  }

  Status Update(const Context&, const IdpPO& row) override {
    return RecordUpdateByUniqueID(*Db(), T(), row);
  }

  Status UpdateLastSyncTime(const Context&) override {
    // The cast cuts to whole seconds: 1000.9 s is stored as 1000.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    Where w;
    // The time is bound here as $1 and the status below as $2, both in w's list, which is handed
    // over with the statement.
    std::string set = fmt::format("last_sync_time = {}, updated_at = now()", w.Bind(now));
    w.Add("status = {}", po::kIdpActive);
    return dao::Update(*Db(), T().Name(), set, w);
  }

 private:
  static const po::Table<IdpPO>& T() { return po::IdpTable(); }
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  std::shared_ptr<db::DatabaseService> db_;
  clock::ClockPtr clock_;
};

// The operations every SCIM store shares, over the table of `Row`.
template <typename Row, typename Iface>
class scimStore : public Iface {
 public:
  scimStore(std::shared_ptr<db::DatabaseService> db, const po::Table<Row>& t, ScimColumns cols)
      : db_(std::move(db)), t_(t), cols_(std::move(cols)) {}

  Result<int64_t> Count(const Context&) override { return dao::Count(*Db(), t_.Name(), Where()); }

  Status Create(const Context&, Row& row) override {
    std::span<Row> one(&row, 1);
    return t_.Insert(*Db(), one);
  }

  Status Delete(const Context&, std::string_view unique_id) override {
    return SoftDelete(*Db(), t_.Name(), ByUniqueID(unique_id));
  }

  Status DeleteAll(const Context&) override { return SoftDelete(*Db(), t_.Name(), Where()); }

  Result<std::optional<Row>> GetByID(const Context&, std::string_view unique_id) override {
    return SelectFirst(*Db(), t_, ByUniqueID(unique_id));
  }

  Result<SearchResult<Row>> Search(const Context&, const std::optional<ScimCondition>& condition,
                                   int64_t offset, int64_t limit) override {
    Where w;
    if (condition) {
      // The condition's values land in w's own list, so the same Where can serve both the count
      // and the page. A condition that cannot be rendered ends the search before a statement runs.
      auto sql = RenderScimCondition(*condition, cols_, w.params());
      if (!sql) return Fail(sql.error());
      w.Add(std::move(*sql));
    }
    auto db = Db();
    // The total ignores offset and limit: with 25 matches, offset 20 and limit 10, total is 25 and
    // rows holds 5. A limit of 0 or less is passed on as -1, for no limit.
    SearchResult<Row> out;
    auto total = dao::Count(*db, t_.Name(), w);
    if (!total) return Fail(total.error());
    out.total = *total;
    // A page needs a fixed order, or LIMIT and OFFSET can repeat or skip rows.
    auto rows = Select(*db, t_, w, "ORDER BY id" + PageTail(offset, limit > 0 ? limit : -1));
    if (!rows) return Fail(rows.error());
    out.rows = std::move(*rows);
    return out;
  }

  Status Update(const Context&, const Row& row) override {
    return RecordUpdateByUniqueID(*Db(), t_, row);
  }

  // Update, with the external id written even when empty.
  Status UpdateExternalIDToo(const Context&, const Row& row) {
    Where w;
    // The external id is set on its own, whatever its value, and then skipped in the rest, since
    // PostgreSQL rejects an UPDATE that assigns one column twice. Its value is bound first, the
    // other fields next and the unique id last, all in w.
    auto external = t_.ColumnSet(row, {"external_id"}, w.params());
    if (!external) return Fail(external.error());
    auto rest = t_.RecordSet(row, w.params(), {"unique_id", "external_id"});
    if (!rest) return Fail(rest.error());
    w.Add("unique_id = {}", row.UniqueID);
    return dao::Update(*Db(), t_.Name(), *external + ", " + *rest, w);
  }

 protected:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }
  const po::Table<Row>& T() const { return t_; }

  // An empty list is answered without a statement. No order is asked for and ids without a live
  // row are absent, so callers must not pair the result with ids by position.
  Result<std::vector<Row>> ByIds(std::string_view col, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<Row>();
    Where w;
    w.AnyText(col, ids);
    return Select(*Db(), t_, w);
  }

  Result<std::optional<Row>> FirstBy(std::string_view col, db::Param value) {
    Where w;
    // The doubled braces survive formatting: "user_id" gives "user_id = {}", whose placeholder Add
    // then fills with the bound value. The column name becomes part of the SQL text, so it must be
    // a fixed name and never input.
    w.Add(fmt::format("{} = {{}}", col), std::move(value));
    return SelectFirst(*Db(), t_, w);
  }

  // Finding a row this way relies on equal text encrypting to an equal value. The match is on the
  // whole text, so a prefix or another letter case finds nothing.
  Result<std::optional<Row>> FirstByEncrypted(std::string_view col, std::string_view text) {
    auto v = db::CipherText{std::string(text)}.Value();
    if (!v) return Fail(v.error());
    return FirstBy(col, std::move(*v));
  }

 private:
  std::shared_ptr<db::DatabaseService> db_;
  // Held by reference, so the table description must outlive the store.
  const po::Table<Row>& t_;
  ScimColumns cols_;
};

class scimUserDao : public scimStore<ScimUserPO, ScimUserDao> {
 public:
  explicit scimUserDao(std::shared_ptr<db::DatabaseService> db)
      : scimStore(std::move(db), po::ScimUserTable(),
                  {{"unique_id", "external_id"}, {"username"}}) {}

  Result<std::vector<ScimUserPO>> GetByIDs(const Context&,
                                           const std::vector<std::string>& ids) override {
    return ByIds("unique_id", ids);
  }
  Result<std::optional<ScimUserPO>> GetByUserID(const Context&, std::string_view id) override {
    return FirstBy("user_id", id);
  }
  Result<std::optional<ScimUserPO>> GetByUsername(const Context&, std::string_view name) override {
    return FirstByEncrypted("username", name);
  }
  Result<std::vector<std::string>> GetUserIDsByIDs(const Context&,
                                                   const std::vector<std::string>& ids) override {
    // Nothing to look up, so no statement is sent; otherwise the texts come back in no promised
    // order and can be fewer than the ids.
    if (ids.empty()) return std::vector<std::string>();
    Where w;
    w.AnyText("unique_id", ids);
    return SelectTexts(*Db(), T().Name(), "user_id", w);
  }
  Result<std::vector<ScimUserPO>> ListAll(const Context&) override {
    return Select(*Db(), T(), Where());
  }
  Status UpdateWithExternalID(const Context& ctx, const ScimUserPO& row) override {
    return UpdateExternalIDToo(ctx, row);
  }
};

class scimGroupDao : public scimStore<ScimGroupPO, ScimGroupDao> {
 public:
  explicit scimGroupDao(std::shared_ptr<db::DatabaseService> db)
      : scimStore(std::move(db), po::ScimGroupTable(),
                  {{"unique_id", "external_id"}, {"display_name"}}) {}

  Status UpdateWithExternalID(const Context& ctx, const ScimGroupPO& row) override {
    return UpdateExternalIDToo(ctx, row);
  }

  Result<std::optional<ScimGroupPO>> GetByGroupID(const Context&, std::string_view id) override {
    return FirstBy("group_id", id);
  }
  Result<std::vector<ScimGroupPO>> GetByIDs(const Context&,
                                            const std::vector<std::string>& ids) override {
    return ByIds("unique_id", ids);
  }
  Result<std::optional<ScimGroupPO>> GetByName(const Context&, std::string_view name) override {
    return FirstByEncrypted("display_name", name);
  }
  Result<std::vector<ScimGroupPO>> ListAll(const Context&) override {
    return Select(*Db(), T(), Where());
  }
};

class scimGroupMemberDao : public scimStore<ScimGroupMember, ScimGroupMemberDao> {
 public:
  explicit scimGroupMemberDao(std::shared_ptr<db::DatabaseService> db)
      : scimStore(std::move(db), po::ScimGroupMemberTable(), {{"unique_id"}, {}}) {}

  Status BatchCreate(const Context&, std::vector<ScimGroupMember>& rows) override {
    if (rows.empty()) return Ok();
    // Taking an Executor lets the same loop run directly on the database or inside a transaction.
    // It stops at the first failing batch.
    auto write = [&](db::Executor& ex) -> Status {
      for (size_t at = 0; at < rows.size(); at += kMemberBatch) {
        size_t n = std::min(kMemberBatch, rows.size() - at);
        if (auto s = T().Insert(ex, std::span<ScimGroupMember>(rows.data() + at, n)); !s) {
          return s;
        }
      }
      return Ok();
    };
    // Up to 50 rows fit one statement, which is all or nothing by itself. 120 rows need three, of
    // 50, 50 and 20, and only the transaction makes those succeed or fail together.
    if (rows.size() <= kMemberBatch) return write(*Db());
    Status s = Db()->Transaction(write);
    // Batches written before the failing one can already have put ids into their rows, and those
    // ids no longer stand for stored rows.
    if (!s) {
      // Rolled back: no row received an id.
      for (auto& r : rows) r.Id = 0;
    }
    return s;
  }

  Status DeleteByIds(const Context&, const std::vector<std::string>& ids) override {
    // An empty list counts as success and leaves the table untouched.
    if (ids.empty()) return Ok();
    Where w;
    w.AnyText("unique_id", ids);
    return SoftDelete(*Db(), T().Name(), w);
  }

  Status DeleteByUpID(const Context&, std::string_view up_id) override {
    Where w;
    w.Add("up_id = {}", up_id);
    return SoftDelete(*Db(), T().Name(), w);
  }

  Result<std::vector<ScimGroupMember>> GetByTypeID(const Context&, std::string_view type,
                                                   std::string_view value) override {
    // Both conditions must hold, since a value is only looked up within its type.
    Where w;
    w.Add("type = {}", type);
    w.Add("value = {}", value);
    return Select(*Db(), T(), w);
  }

  Result<std::vector<ScimGroupMember>> GetByUpID(const Context&, std::string_view up_id) override {
    Where w;
    w.Add("up_id = {}", up_id);
    return Select(*Db(), T(), w);
  }

  Result<std::vector<ScimGroupMember>> GetByUpIDs(const Context&,
                                                  const std::vector<std::string>& ids) override {
    // Matches up_id instead of the row's own id; several rows can share one, so a single id can
    // bring back many memberships.
    return ByIds("up_id", ids);
  }
};

}  // namespace

std::unique_ptr<IdpDao> NewIdpDao(std::shared_ptr<db::DatabaseService> db, clock::ClockPtr clock) {
  return std::make_unique<idpDao>(std::move(db), std::move(clock));
}

std::unique_ptr<ScimUserDao> NewScimUserDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<scimUserDao>(std::move(db));
}

std::unique_ptr<ScimGroupDao> NewScimGroupDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<scimGroupDao>(std::move(db));
}

std::unique_ptr<ScimGroupMemberDao> NewScimGroupMemberDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<scimGroupMemberDao>(std::move(db));
}

}  // namespace tavix::dao
