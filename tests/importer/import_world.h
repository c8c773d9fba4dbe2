// The import service on PostgreSQL, the substitute user platform (local over
// a unix socket, cloud-side over HTTP), the real cron task service and a
// memory cache, all on the fake clock; with the doubles its tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "data/dao/cron_task_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_import_service.h"
#include "frame/cfgs/config_keys.h"
#include "importer/import_service_impl.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::importer {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeClock;
using ::tavix::testing::FakeLocalConfigs;
using ::tavix::testing::SubstituteUserPlatform;

// Assembles a working import service for tests and gives them handles to steer its surroundings
// and see what it did. World opens the two platforms, points the properties at them, and builds
// the stores and the cron service; Start then passes these to the service through Deps. Tests
// share those same objects with the service: they move the clock, make the configuration or cron
// writes fail, or set the units the directory lists. Afterwards they read the log, the recorded
// platform calls and the arguments the fake directory kept. The small helpers count calls, search
// the log and wait for background work.
inline size_t Calls(const SubstituteUserPlatform& p, const std::string& method) {
  auto calls = p.Calls();
  return std::count_if(calls.begin(), calls.end(),
                       [&](const auto& c) { return c.method == method; });
}

// Matches a part of a line, so callers can leave out the variable parts of a message.
inline bool HasLine(const CaptureLogger& log, std::string_view text) {
  auto lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Waits (at most 10 s) for something a background task does.
inline bool Eventually(const std::function<bool()>& done) {
  // 2000 rounds of 5 ms make the 10 s, in real time, since the awaited threads do not progress by
  // the fake clock.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last pause, so that something finished during it still counts.
  return done();
}

// A cron task store whose writes fail while `fail` is set.
class FlakyCronTaskDao : public dao::CronTaskDao {
 public:
  explicit FlakyCronTaskDao(std::shared_ptr<dao::CronTaskDao> real) : real_(std::move(real)) {}
  Status ClearAllTask(int64_t type) override { return real_->ClearAllTask(type); }
  Status Delete(std::string_view id) override { return real_->Delete(id); }
  Result<std::optional<po::CronTask>> Get(std::string_view id) override { return real_->Get(id); }
  Result<std::vector<po::CronTask>> GetAll() override { return real_->GetAll(); }
  Status Insert(po::CronTask& t) override {
    // The check comes before the real store is touched, so a failed write leaves no row behind.
    if (fail) return Fail("connection lost");
    return real_->Insert(t);
  }
  Status Update(const po::CronTask& t) override {
    if (fail) return Fail("connection lost");
    return real_->Update(t);
  }
  // Atomic because a test flips it while the cron service may be writing from a thread of its own.
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<dao::CronTaskDao> real_;
};

// Answers the organisational units it is given; nothing else is reached.
class FakeOus : public directory::DirectoryImportService {
 public:
  Result<std::vector<model::AdOu>> ListAdOus(const Context&, bool refresh,
                                             const define::LdapImplType&,
                                             const std::vector<std::string>& ids) override {
    // The arguments are kept before the error is considered, so a test can inspect them after a
    // failed call too.
    asked_refresh = refresh;
    asked_ids = ids;
    if (error) return Fail(*error);
    // Returns the whole list without filtering by ids, so a test can offer units that were not
    // asked for and see whether the caller ignores them.
    return ous;
  }
  Result<directory::ListPage<model::AdOu>> ListAdOusByPage(const Context&,
                                                           const model::ListAdOusParams&) override {
    // This and the methods below fail instead of returning empty data, so an import path that
    // strays into them shows up as an error.
    return Fail(ImplementMe());
  }
  Result<directory::ListPage<model::ThirdPartGroup>> ListAdGroupsByPage(
      const Context&, const model::ListAdGroupsParams&) override {
    return Fail(ImplementMe());
  }
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context&, const model::ImportDataSourceQuery&) override {
    return Fail(ImplementMe());
  }
  Result<model::ListImportRuleResp> ListImportRules(const Context&) override {
    return Fail(ImplementMe());
  }
  Status SaveImportRules(const Context&, const std::vector<model::ImportRule>&) override {
    return Fail(ImplementMe());
  }
  Result<bool> CheckHasRules(const Context&) override { return Fail(ImplementMe()); }
  Result<int64_t> Count(const Context&, const model::ImportDataSourceQuery&) override {
    return Fail(ImplementMe());
  }
  Result<std::vector<model::ImportUserDTO>> Fetch(const Context&,
                                                  const model::ImportDataSourceQuery&) override {
    return Fail(ImplementMe());
  }
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context&,
                                                        const model::ImportDataSourceQuery&,
                                                        model::NextPager&) override {
    return Fail(ImplementMe());
  }
  Result<directory::ListPage<model::LdapUser>> ListAdUsersByPage(
      const Context&, const model::ListAdUsersParams&) override {
    return Fail(ImplementMe());
  }
  Result<bool> CheckAndSetVqsEnabled() override { return Fail(ImplementMe()); }

  std::vector<model::AdOu> ous;
  // When set, ListAdOus fails with this text in place of returning the units.
  std::optional<std::string> error;
  // Starts true so that a false value can only come from a call that asked for no refresh.
  bool asked_refresh = true;
  std::vector<std::string> asked_ids;
};

// Sets only the two fields that these tests tell units apart by; the rest keep their defaults.
inline model::AdOu Ou(std::string id, int64_t status) {
  model::AdOu ou;
  ou.UniqueID = std::move(id);
  ou.Status = status;
  return ou;
}

// The members are initialised in the order they are declared, before the constructor body runs,
// and destroyed in reverse after the destructor body. Several initialisers use earlier members, so
// moving a declaration can break construction or teardown.
struct World {
  World() {
    // Both platforms listen before their addresses go into the properties, because the manager
    // built below is given those properties.
    local.ListenUnix(socket);
    cloud.ListenHttp();
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    props->Set("vqs.api", cloud.HttpBaseUrl());
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    settings_dao = dao::NewImportSettingsDao(db, clock);
    // The real store is wrapped, so tasks do reach the database until a test sets the fail flag.
    cron_dao = std::make_shared<FlakyCronTaskDao>(dao::NewCronTaskDao(db));
    // The cron service shares the World's clock, so one Advance moves schedules and lock expiry
    // together.
    cron = NewCronTaskService(logger, cron_dao, CronTaskServiceOptions{clock});
  }
  // The body runs before the members are destroyed, which is what lets it fix the order of these
  // two.
  ~World() {
    service.reset();  // before the cron service, whose registrations call it
    cron.reset();
  }

  // Every call makes a new directory service but hands out the same shared stores, clock and
  // logger, so services built one after another see the same state.
  ImportServiceDeps Deps() {
    ImportServiceDeps d;
    d.directory_import = ous;
    d.directory_service = directory::NewDirectoryService(
        directory::DirectoryServiceDeps{.configs = cfg, .logger = logger},
        directory::DirectoryServiceOptions{.static_path = po::testing::ShippedStatic()});
    d.cfg = cfg;
    d.props = props;
    d.logger = logger;
    d.strategy_manager = manager;
    d.cache = cache;
    d.import_settings_dao = settings_dao;
    d.cron_task_service = cron;
    d.env_manager = env;
    d.clock = clock;
    d.cloud_api = rest::CloudApiOptions{};
    return d;
  }
  // The caller owns the result and the World does not keep it, which suits tests that expect the
  // construction to fail.
  Result<std::unique_ptr<ImportService>> Build() { return NewImportUserService(Deps()); }
  // Keeps the service in the World. A second Start replaces it, which leaves references from the
  // first one dangling.
  importService& Start() {
    auto s = Build();
    // Throws because an ASSERT macro needs a function returning void; the exception fails the test
    // with the error's text.
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
    // Gives tests the concrete type, with members the interface lacks. The cast is unchecked and
    // relies on NewImportUserService returning an importService.
    return static_cast<importService&>(*service);
  }
  void UseVqs(bool on) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    // Without this the environment manager could keep answering from before the change.
    env->InvalidateCache();
  }

  po::testing::SchemaDb schema = po::testing::NewSchemaDb("importsvc");
  // Takes the service out of the schema object, so it has to be declared after it. Being declared
  // first, the schema is also destroyed last.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  ::tavix::testing::TempDir dir{"importsvc"};
  // Built from dir, which therefore has to come first; the path lives in the temporary directory.
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform local;
  SubstituteUserPlatform cloud;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeLocalConfigs> cfg = std::make_shared<FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<cache::Cache> cache = cache::NewMemoryCache(logger, clock);
  // This and the three pointers below stay null until the constructor body fills them.
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<dao::ImportSettingsDao> settings_dao;
  std::shared_ptr<FlakyCronTaskDao> cron_dao;
  std::shared_ptr<CronTaskService> cron;
  std::shared_ptr<FakeOus> ous = std::make_shared<FakeOus>();
  std::unique_ptr<ImportService> service;
};

}  // namespace tavix::importer
