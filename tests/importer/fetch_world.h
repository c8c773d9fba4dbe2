// An import service on real collaborators for the fetch and scheduled-import
// tests: the stores on PostgreSQL, a real slapd behind the directory service
// and its import service, the substitute user platform over a unix socket,
// the in-memory cache, and data sources that tests can gate or replace.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entry_service.h"
#include "directory/kind_defaults.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "gateway/systemlog/system_log.h"
#include "importer/import_service_impl.h"
#include "support/build_paths.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::importer::testing {

using Source = define::ImportUserSource;
using V = std::vector<std::string>;

// The staging store, recording the third-party ids of each look-up by query
// and the rows each read answered, and throwing for one chosen user (as a
// job that fails unexpectedly would).
class SpyUserDao : public dao::ImportUserDao {
 public:
  // Takes shared ownership of the real store; each override forwards to it unless a test switch
  // below steps in.
  explicit SpyUserDao(std::shared_ptr<dao::ImportUserDao> in) : in_(std::move(in)) {}

  // Returns a copy made under the lock, so a test can look at it while jobs are still appending.
  std::vector<size_t> QueriedChunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  // Each read of rows or ids: what it was, and how many it answered.
  struct Read {
    // The name of the store method that was read, such as "GetByThirdIDs".
    std::string what;
    size_t rows;
  };
  std::vector<Read> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // An empty id turns the throwing off again, since both look-ups check for an empty value first.
  void ThrowFor(std::string third_id) {
    std::lock_guard lock(mu_);
    throw_for_ = std::move(third_id);
  }

  Status BindWorker(const Context& c, std::string_view id, std::string_view w) override {
    return in_->BindWorker(c, id, w);
  }
  std::vector<Status> BindWorkers(
      const Context& c, std::span<const std::pair<std::string, std::string>> pairs) override {
    // Answers one failure per pair, so the result still lines up with the input, and the real
    // store is not touched. With three pairs the caller gets three failed statuses. The single
    // BindWorker ignores this switch.
    if (fail_binds) {
      return std::vector<Status>(pairs.size(), Fail("server closed the connection unexpectedly"));
    }
    return in_->BindWorkers(c, pairs);
  }
  // Bindings fail as with the database gone.
  std::atomic<bool> fail_binds{false};
  Status BulkDelete(const Context& c, const V& ids) override { return in_->BulkDelete(c, ids); }
  Status Analyze(const Context& c) override {
    if (on_analyze) on_analyze();
    return in_->Analyze(c);
  }
  // Called before each renewal of the statistics.
  std::function<void()> on_analyze;
  // Calls that simply forward, like this one, leave no entry in Reads().
  Result<std::map<std::string, std::string>> CheckUsersAreBound(const Context& c, Source s,
                                                                const V& workers) override {
    return in_->CheckUsersAreBound(c, s, workers);
  }
  Result<std::optional<std::string>> CheckUserIsBind(const Context& c, Source s,
                                                     std::string_view w) override {
    return in_->CheckUserIsBind(c, s, w);
  }
  Result<int64_t> Count(const dao::ImportUserQuery& q) override { return in_->Count(q); }
  Status DeleteAll(const Context& c, Source s) override { return in_->DeleteAll(c, s); }
  Status DeleteUmConfirm(const Context& c, Source s) override { return in_->DeleteUmConfirm(c, s); }
  Status DeleteUmConfirmByIDs(const Context& c, const V& ids) override {
    return in_->DeleteUmConfirmByIDs(c, ids);
  }
  Status DeleteUmConfirmByThirdIDs(const Context& c, const V& ids) override {
    return in_->DeleteUmConfirmByThirdIDs(c, ids);
  }
  Result<std::vector<po::ImportUserKey>> GetAllBySource(Source s) override {
    return Counted("GetAllBySource", in_->GetAllBySource(s));
  }
  Result<V> GetAllIDs(const Context& c, Source s) override {
    return Counted("GetAllIDs", in_->GetAllIDs(c, s));
  }
  Result<V> GetAllThirdIDs(const Context& c, Source s) override {
    return Counted("GetAllThirdIDs", in_->GetAllThirdIDs(c, s));
  }
  Result<std::optional<po::ImportUser>> GetByEmail(Source s, std::string_view e) override {
    return in_->GetByEmail(s, e);
  }
  Result<dao::ImportUserPage> GetByQuery(const dao::ImportUserQuery& q) override {
    {
      // The lock ends with this block. Counted below takes the same non-recursive mutex, so
      // holding it across the query would deadlock as well as serialize the database reads.
      std::lock_guard lock(mu_);
      // Records the size of the id list, not the ids or the rows found: a query for 50 ids adds
      // 50, and a query without an id list adds nothing.
      if (!q.IncludeThirdIDs.empty()) chunks_.push_back(q.IncludeThirdIDs.size());
    }
    auto page = in_->GetByQuery(q);
    // A page is a struct around its rows, so the row count is passed to the plain overload instead
    // of going through the template.
    if (page) Counted("GetByQuery", page->rows.size());
    return page;
  }
  Result<std::optional<po::ImportUser>> GetByThirdID(Source s, std::string_view id) override {
    {
      std::lock_guard lock(mu_);
      // Throws instead of returning Fail, so the caller's exception path is exercised; the guard
      // releases the lock as the exception unwinds.
      if (!throw_for_.empty() && id == throw_for_) throw std::runtime_error("staging blew up");
    }
    return in_->GetByThirdID(s, id);
  }
  // The page look-up throws for the chosen user too.
  Result<std::vector<po::ImportUser>> GetByThirdIDs(Source s, const V& ids) override {
    {
      std::lock_guard lock(mu_);
      // One chosen id spoils the whole look-up: with u1 chosen, a call for u0, u1 and u2 throws
      // before the store is read, so no rows come back for u0 or u2 and no read is recorded.
      if (!throw_for_.empty() && std::find(ids.begin(), ids.end(), throw_for_) != ids.end()) {
        throw std::runtime_error("staging blew up");
      }
    }
    return Counted("GetByThirdIDs", in_->GetByThirdIDs(s, ids));
  }
  Result<V> GetIdsByQuery(const dao::ImportUserQuery& q) override {
    return Counted("GetIdsByQuery", in_->GetIdsByQuery(q));
  }
  Result<std::vector<dao::ImportUserRef>> GetRefsByQuery(const dao::ImportUserQuery& q) override {
    return Counted("GetRefsByQuery", in_->GetRefsByQuery(q));
  }
  Status Insert(po::ImportUser& row) override { return in_->Insert(row); }
  std::vector<Status> InsertPage(std::span<po::ImportUser> rows) override {
    return in_->InsertPage(rows);
  }
  Status Update(po::ImportUser& row) override { return in_->Update(row); }
  std::vector<Status> UpdatePage(std::span<po::ImportUser> rows) override {
    return in_->UpdatePage(rows);
  }
  Status UpdateActionByIDs(const Context& c, const V& ids, po::ImportAction a) override {
    return in_->UpdateActionByIDs(c, ids, a);
  }
  Status UpdateMatchStatusByIDs(const Context& c, const V& ids, po::MatchStatus m) override {
    return in_->UpdateMatchStatusByIDs(c, ids, m);
  }
  Status UpdateStatus(const Context& c, std::string_view id, po::ImportUserStatus s) override {
    return in_->UpdateStatus(c, id, s);
  }
  Status UpdateStatusByIDs(const Context& c, const V& ids, po::ImportUserStatus s) override {
    return in_->UpdateStatusByIDs(c, ids, s);
  }
  Status UpdateStatusAndMatchByIDs(const Context& c, const V& ids, po::ImportUserStatus s,
                                   po::MatchStatus m) override {
    return in_->UpdateStatusAndMatchByIDs(c, ids, s, m);
  }
  Status UpdateSourceStatusByIDs(const Context& c, Source src, const V& ids,
                                 po::ImportUserStatus s) override {
    return in_->UpdateSourceStatusByIDs(c, src, ids, s);
  }
  Status UpdateStatusBySource(const Context& c, Source src, po::ImportUserStatus s) override {
    return in_->UpdateStatusBySource(c, src, s);
  }

 private:
  // The wrapped read has already finished when this runs, so the lock is not held during the
  // query. A failed read passes through unrecorded, while a successful empty one is recorded with
  // 0 rows.
  template <typename T>
  Result<T> Counted(const char* what, Result<T> read) {
    if (read) Counted(what, read->size());
    return read;
  }
  // Takes mu_, so callers must have released it.
  void Counted(const char* what, size_t rows) {
    std::lock_guard lock(mu_);
    reads_.push_back({what, rows});
  }

  std::shared_ptr<dao::ImportUserDao> in_;
  std::mutex mu_;  // guards chunks_, reads_ and throw_for_
  std::vector<size_t> chunks_;
  std::vector<Read> reads_;
  // Empty when no user is chosen.
  std::string throw_for_;
};

// A data source in front of another, calling the test's hooks before the
// count and before each page.
class GatedSource : public ImportDataSource {
 public:
  // The inner source is looked up through the function on each call, so a gate can be set up
  // before the source it fronts exists, as long as that source is there by the first call.
  explicit GatedSource(std::function<ImportDataSource&()> inner) : inner_(std::move(inner)) {}
  // An unset hook lets the call through. A failing status becomes the answer of the read, and the
  // inner source is not reached; a hook that blocks holds the fetch at that point.
  std::function<Status()> before_count;
  std::function<Status(int64_t page)> before_page;

  Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& q) override {
    if (before_count) {
      // Fail wraps the error anew because the hook's Status and the Result returned here are
      // different types.
      if (auto s = before_count(); !s) return Fail(s.error());
    }
    return inner_().Count(ctx, q);
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(const Context& ctx,
                                                  const model::ImportDataSourceQuery& q) override {
    // Whole fetches and group fetches have no gate and go straight to the inner source.
    return inner_().Fetch(ctx, q);
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& ctx,
                                                        const model::ImportDataSourceQuery& q,
                                                        model::NextPager& pager) override {
    if (before_page) {
      // The hook sees the page number as the caller passed it, before the inner source has a
      // chance to change the pager.
      if (auto s = before_page(pager.PageNum); !s) return Fail(s.error());
    }
    return inner_().FetchByPage(ctx, q, pager);
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& q) override {
    return inner_().FetchGroup(ctx, q);
  }

 private:
  std::function<ImportDataSource&()> inner_;
};

// The directory import service behind the data-source contract.
class DirectorySourceOf : public ImportDataSource {
 public:
  explicit DirectorySourceOf(directory::DirectoryImportService& s) : s_(s) {}
  Result<int64_t> Count(const Context& c, const model::ImportDataSourceQuery& q) override {
    return s_.Count(c, q);
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(const Context& c,
                                                  const model::ImportDataSourceQuery& q) override {
    return s_.Fetch(c, q);
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& c,
                                                        const model::ImportDataSourceQuery& q,
                                                        model::NextPager& p) override {
    return s_.FetchByPage(c, q, p);
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& c, const model::ImportDataSourceQuery& q) override {
    return s_.FetchGroup(c, q);
  }

 private:
  // Held by reference and not owned: the service must outlive this adapter.
  directory::DirectoryImportService& s_;
};

// A source that pages by cursor: each page is a list of user ids and the
// token it leaves; past the last page it answers nothing.
class CursorSource : public ImportDataSource {
 public:
  // The token is handed out with the page's users and is not checked when the next page is asked
  // for.
  struct Page {
    V ids;
    std::string next_token;
  };
  // Answered as it stands and not derived from pages, so a test can announce a total that differs
  // from the users actually served.
  int64_t count = 0;
  std::vector<Page> pages;
  // Page numbers start at 0, so this fails the second page, after the first entry of pages could
  // already be served.
  std::optional<std::string> page_error;  // answered for page 1
  // Counts each page request, including the one that fails and those past the end.
  int64_t reads = 0;

  Result<int64_t> Count(const Context&, const model::ImportDataSourceQuery&) override {
    return count;
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(const Context&,
                                                  const model::ImportDataSourceQuery&) override {
    return std::vector<model::ImportUserDTO>{};
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context&,
                                                        const model::ImportDataSourceQuery&,
                                                        model::NextPager& pager) override {
    ++reads;
    // Returns before the pager is touched, so a failed page leaves the caller's token and type as
    // they were.
    if (page_error && pager.PageNum == 1) return Fail(*page_error);
    std::vector<model::ImportUserDTO> out;
    // Set before the end check, so the empty answer past the last page carries the paging type
    // too.
    pager.NextType = cursor ? "cursor" : "";
    // Without this, a request past the last page would leave the previous page's token in the
    // pager, as if more were to come.
    pager.NextPageToken.clear();
    // The page is chosen by number and the incoming token is not read. With two pages, numbers 0
    // and 1 serve users and 2 gives an empty list without an error. PageNum is left for the caller
    // to advance.
    if (pager.PageNum >= static_cast<int64_t>(pages.size())) return out;
    const Page& p = pages[static_cast<size_t>(pager.PageNum)];
    for (const std::string& id : p.ids) {
      out.push_back(User(id));
      // Lets a test tell which copy of a repeated user was kept: u1 listed on pages 0 and 1 comes
      // out as "uid=u1,page=0" and "uid=u1,page=1".
      if (dn_per_page) {
        (*out.back().Attribute)["dn"] =
            models::Any(fmt::format("uid={},page={}", id, pager.PageNum));
      }
    }
    pager.NextPageToken = p.next_token;
    return out;
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context&, const model::ImportDataSourceQuery&) override {
    return std::vector<model::ImportGroupDTO>{};
  }
  static model::ImportUserDTO User(const std::string& id) {
    model::ImportUserDTO u;
    u.ID = id;
    u.Email = id + "@cloud.test";
    u.FirstName = "First";
    u.LastName = id;
    u.Attribute = models::Any::Object{{"id", models::Any(id)}};
    return u;
  }
  // When false the pager's type is left empty, but the page's token is still handed out.
  bool cursor = true;
  // Each user's entry names its page ("dn" "uid=<id>,page=<n>").
  bool dn_per_page = false;
};

// A numbered id list: "<prefix>0" .. "<prefix>n-1".
inline V NumberedIds(const std::string& prefix, int n, int from = 0) {
  // The start shifts the range without changing its length: prefix "u", n 3 and from 2 give u2, u3
  // and u4. An n of 0 gives an empty list.
  V out;
  for (int i = from; i < from + n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// One self-contained world per test. The constructor wires the collaborators but leaves `service`
// null, so a test first sets sources, cron, staged_page or real_confirm, then calls Build(), and
// after that starts fetches and inspects rows, progress, locks and recorded confirms.
class FetchWorld {
 public:
  // `slapd` serves the directory; null leaves no directory stored.
  explicit FetchWorld(::tavix::testing::SlapdServer* slapd) : slapd_(slapd) {
    ::tavix::testing::ServePlatform(platform, *props, socket_);
    // Made before the stack, which receives it, so the engine and SetOptions work on the same
    // settings store.
    settings_dao = dao::NewImportSettingsDao(db);
    stack = ::tavix::testing::BuildStack({.cfg = cfg,
                                          .props = props,
                                          .logger = logger,
                                          .env = env,
                                          .db = db,
                                          .settings = settings_dao,
                                          .static_path = kStatic});
    // Shortcuts to parts the stack built, so that Build and the tests share the same instances.
    manager = stack.manager;
    system_log = stack.system_log;
    ous = stack.ous;
    rules = stack.rules;
    entries = stack.entries;
    directory = stack.directory;
    // Runs on the same fake clock that Build gives the service, so moving the clock moves both.
    directory_import = stack.DirectoryImport({.clock = clock});
    // The service and the helpers below share this spy, so rows a test reads through it are
    // recorded next to the service's own reads.
    store = std::make_shared<SpyUserDao>(dao::NewImportUserDao(db));
    if (slapd_) UseDirectory();
  }
  ~FetchWorld() {
    // Running jobs can still call the confirm lambda, which captures this world, so they must
    // finish before any member goes. The check covers a test that never called Build, where svc()
    // would dereference null.
    if (service) svc().WaitTasks();
    service.reset();
  }

  // Builds the service; data sources set in `sources` first replace the
  // defaults.
  void Build() {
    ImportServiceDeps d;
    d.cfg = cfg;
    d.props = props;
    d.logger = logger;
    d.import_user_dao = store;
    d.strategy_manager = manager;
    d.directory_import = directory_import;
    d.directory_service = directory;
    d.cache = cache;
    d.import_settings_dao = settings_dao;
    d.import_record_dao = dao::NewImportRecordDao(db);
    d.import_log_dao = dao::NewImportLogDao(db);
    d.idp_dao = dao::NewIdpDao(db);
    d.system_log = system_log;
    d.env_manager = env;
    d.clock = clock;
    d.cloud_api = rest::CloudApiOptions{};
    d.sources = sources;
    d.cron_task_service = cron;
    // This, real_confirm, cron and sources are read during Build; changing them afterwards does
    // not alter a service already built.
    if (staged_page > 0) d.staged_page = staged_page;
    // Replaces the automatic confirm with one that records the call and answers what the test
    // chose. With real_confirm set the hook stays unset and `confirms` stays empty.
    if (!real_confirm)
      d.auto_confirm = [this](const Context&, Source source, std::string_view trigger,
                              const models::ProvisionSettings& options,
                              std::string_view task_id) -> Status {
        // The confirm may arrive from a job's thread while the test reads the list.
        std::lock_guard lock(confirm_mu);
        // Recorded before the error is considered, so a confirm made to fail still shows up in the
        // list.
        confirms.push_back({source, std::string(trigger), options, std::string(task_id)});
        if (confirm_error) return Fail(*confirm_error);
        return Ok();
      };
    auto s = NewImportUserService(std::move(d));
    // Throwing ends the test here instead of letting it go on with a null service.
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
  }
  // Reaches WaitTasks on the implementation class. The cast is unchecked and relies on
  // NewImportUserService having made an importService; call it after Build.
  importService& svc() { return static_cast<importService&>(*service); }

  // Needs a non-null slapd_. A failed assertion returns from this function, which skips the
  // remaining steps, but the constructor that called it carries on.
  void UseDirectory() {
    auto b = ::tavix::testing::SlapdBase(slapd_->host(), slapd_->port());
    auto m = ::tavix::testing::ConnectAllMapping(b, kStatic, *logger);
    // The mapping is lent to the stored settings first and moved into the directory service next,
    // so these two steps cannot be swapped.
    ASSERT_TRUE(::tavix::testing::StoreDirectory(*cfg, b, &m));
    ::tavix::testing::UseCached(*directory, std::move(m));
    ASSERT_TRUE(cfg->SetBool(cfgs::kLdapIsActivated, true));
  }

  // Changes the source's stored options (no schedule unless a test sets one).
  void SetOptions(Source source, const std::function<void(po::ImportOptions&)>& change) {
    auto row = settings_dao->GetOrInit(false, source);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    // Reset before the change runs, so `change` can set a schedule. A later call that does not set
    // it again turns the schedule off.
    row->Options.ScheduleImport = po::kScheduleNever;
    if (change) change(row->Options);
    ASSERT_TRUE(settings_dao->Update(*row));
  }

  static model::ImportDataSourceQuery Query(std::string trigger = "auto", std::string task = "") {
    model::ImportDataSourceQuery q;
    q.ImportType = "full_import";
    q.Trigger = std::move(trigger);
    q.TaskID = std::move(task);
    return q;
  }
  // Starts a fetch and waits for every task it started.
  models::ImportTaskMeta FetchAndWait(Source source, model::ImportDataSourceQuery q) {
    // A refused fetch throws, so a test that expects a refusal has to call the service itself.
    auto started = service->FetchUserBySource(ctx, source, std::move(q));
    if (!started) throw std::runtime_error("fetch refused: " + started.error().Text());
    // Waiting first means the progress read next is that of finished work, not a snapshot from the
    // middle of the run.
    svc().WaitTasks();
    return Progress(started->TaskID);
  }
  // The reasons the staging jobs gave for the users they could not stage:
  // a count that comes out short says why.
  std::string Failures() const {
    std::string out;
    for (const auto& line : logger->Lines()) {
      // Matches on the text of the log line, so changing that message in the service would leave
      // this empty without any error.
      if (line.find("[ImportManager] Record") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  models::ImportTaskMeta Progress(const std::string& task_id) {
    auto m = service->GetProgressBar(ctx, task_id);
    // A failed read and a missing record both end up here.
    if (!m || !*m) throw std::runtime_error("no progress record of " + task_id);
    return **m;
  }
  // The task id holding the source's lock; empty when none does.
  std::string Lock(Source source) {
    std::string holder;
    // The "?" keeps a failed cache read from looking like a free lock, which is the empty string.
    if (!cache->Get(ctx, ImportLockKey(define::GetSourceKey(source)), holder)) return "?";
    return holder;
  }

  // The live staged rows of the source, by third-party id.
  std::map<std::string, po::ImportUser> Rows(Source source) {
    dao::ImportUserQuery q;
    q.Source = source;
    // Goes through the spy, so each call adds a "GetByQuery" entry; a test that counts reads
    // should take Reads() before calling this.
    auto page = store->GetByQuery(q);
    if (!page) throw std::runtime_error(page.error().Text());
    std::map<std::string, po::ImportUser> out;
    // The key is copied before the row is moved, because a pair builds its first member first.
    // Should two rows share a third-party id, the first one is kept.
    for (auto& r : page->rows) out.emplace(r.ThirdPartyID, std::move(r));
    return out;
  }
  // Stages a row directly.
  void Put(Source source, const std::string& third_id, po::ImportUserStatus status,
           po::ImportAction action = po::kActionNew) {
    // Insert takes a mutable reference, so the row needs a name.
    po::ImportUser r = OldRow(source, third_id, status, action);
    ASSERT_TRUE(store->Insert(r));
  }
  void PutMany(Source source, const V& third_ids, po::ImportUserStatus status) {
    std::vector<po::ImportUser> rows;
    for (const auto& id : third_ids) rows.push_back(OldRow(source, id, status, po::kActionNew));
    // InsertPage answers one status per row; the first failed one stops the check and fails the
    // test.
    for (const Status& s : store->InsertPage(rows)) ASSERT_TRUE(s);
  }
  // A row staged by an earlier fetch.
  static po::ImportUser OldRow(Source source, const std::string& third_id,
                               po::ImportUserStatus status, po::ImportAction action) {
    // The name "Old" and the old.test address differ from what CursorSource::User gives, so a test
    // can see whether a fetch refreshed the row. The id includes the source's number, so u1 under
    // source 3 is "row-3-u1" and does not clash with u1 of another source.
    return ::tavix::testing::StagedRow(
        {.source = source,
         .id = fmt::format("row-{}-{}", static_cast<int64_t>(source), third_id),
         .third_id = third_id,
         .first = "Old",
         .last = third_id,
         .email = third_id + "@old.test",
         .status = status,
         .action = action});
  }

  inline static const std::string kStatic = std::string(TAVIX_SOURCE_DIR) + "/static";

  ::tavix::testing::SlapdServer* slapd_;
  // Members initialize in the order they are declared, and several initializers below use earlier
  // ones: db takes its service from schema, socket_ lies in dir, env needs cfg and logger, and
  // cache needs logger. Keep that order when adding or moving members.
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("fetch");
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  ::tavix::testing::TempDir dir{"fetch"};
  std::string socket_ = (dir / "qrv.sock").string();

 public:
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<::tavix::testing::FakeClock> clock =
      std::make_shared<::tavix::testing::FakeClock>();
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<cache::Cache> cache = cache::NewMemoryCache(logger);
  std::shared_ptr<dao::ImportSettingsDao> settings_dao;
  ::tavix::testing::EngineStack stack;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<dao::AdOuDao> ous;
  std::shared_ptr<dao::ImportRuleDao> rules;
  std::shared_ptr<directory::DirectoryEntryService> entries;
  std::shared_ptr<directory::DirectoryService> directory;
  std::shared_ptr<directory::DirectoryImportService> directory_import;
  std::shared_ptr<SpyUserDao> store;
  ImportDataSourceTable sources;
  std::shared_ptr<CronTaskService> cron;  // none unless a test builds one
  bool real_confirm = false;              // the engine's own automatic confirm runs
  size_t staged_page = 0;                 // staged rows a read; the service's own when 0
  // The automatic confirms started, and what they answer.
  struct ConfirmCall {
    Source source;
    // An owned copy, like task_id: the confirm receives views that need not outlive the call.
    std::string trigger;
    models::ProvisionSettings options;
    std::string task_id;
  };
  std::mutex confirm_mu;
  std::vector<ConfirmCall> confirms;         // guarded by confirm_mu
  std::optional<std::string> confirm_error;  // guarded by confirm_mu
  // Copies under the lock, so the result stays valid while further confirms arrive.
  std::vector<ConfirmCall> Confirms() {
    std::lock_guard lock(confirm_mu);
    return confirms;
  }
  // Null until Build; the destructor resets it ahead of the other members.
  std::unique_ptr<ImportService> service;
  Context ctx = Context::Background();
};

}  // namespace tavix::importer::testing
