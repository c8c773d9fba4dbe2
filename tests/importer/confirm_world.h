// The confirm run's test world: the import service on PostgreSQL (AES column
// cipher), the substitute user platform over its unix socket recording its
// calls, a memory cache and fake local settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/dao/import_record_dao.h"
#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/systemlog/system_log.h"
#include "importer/confirm_context.h"
#include "importer/import_service_impl.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::importer::testing {

using Source = define::ImportUserSource;
using Ids = std::vector<std::string>;
// This context is never cancelled. A test that needs a cancel derives a child from it, which
// leaves the shared one as it is for the other calls.
inline const Context kCtx = Context::Background();

// A staged row as the tests write it.
struct Staged {
  // The id must be unique within a world, because Column finds a row by it. Stage also derives the
  // third-party id from it, "t-" and the id, and the address when none is given.
  std::string id;
  // The defaults describe a pending row without a match that is to be created, so {.id = "n1"}
  // alone is a complete new user. Tests name only the fields that differ.
  int64_t status = po::kImportUserPending;
  int64_t match = po::kMatchNone;
  int64_t action = po::kActionNew;
  std::string worker;
  std::string first = "Ann";
  std::string last = "Lee";
  std::string email;  // "<id>@example.com" when empty
  std::vector<std::string> groups;
  // This is JSON text. The ignore step reads "status" and "display_name" from it.
  std::string attribute = R"({"dn":"cn=x","status":0})";
  Source source = Source::kLdap;
};

// A test either runs everything with Confirm and reads the outcome through Record, Meta, Lock and
// Column, or takes a context from RunContext and calls single steps on it.
struct ConfirmWorld {
  // `staged_page`: staged rows a read (the service's own when 0).
  explicit ConfirmWorld(size_t staged_page = 0) {
    // Encryption is switched on before any row is written, so that everything this world stores
    // goes through the column cipher. The destructor switches it off again.
    po::testing::UseEncryption(true);
    ::tavix::testing::ServePlatform(platform, *props, socket);
    // The settings access has to exist first, since both the gateway and the service are handed
    // the same one.
    settings_dao = dao::NewImportSettingsDao(db);
    auto gateway = ::tavix::testing::BuildGateway(
        {.cfg = cfg, .props = props, .logger = logger, .env = env, .settings = settings_dao});
    manager = gateway.manager;
    store = dao::NewImportUserDao(db);
    records = dao::NewImportRecordDao(db);
    logs = dao::NewImportLogDao(db);
    system_log = gateway.system_log;
    ImportServiceDeps d;
    d.cfg = cfg;
    d.props = props;
    d.logger = logger;
    d.import_user_dao = store;
    d.strategy_manager = manager;
    d.cache = cache;
    d.import_settings_dao = settings_dao;
    d.import_record_dao = records;
    d.import_log_dao = logs;
    d.system_log = system_log;
    d.env_manager = env;
    d.cloud_api = rest::CloudApiOptions{};
    if (staged_page > 0) d.staged_page = staged_page;
    auto s = NewImportUserService(std::move(d));
    // A constructor has no result to return, and gtest's ASSERT macros cannot be used in one, so a
    // service that cannot be built ends the test with an exception.
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
    SetOptions([](po::ImportOptions& o) { o.ScheduleImport = -1; });
  }
  ~ConfirmWorld() {
    // The service goes first, while encryption is still on and the members it works with still
    // exist.
    service.reset();
    po::testing::UseEncryption(false);
  }

  // The steps under test are reached through the implementation class. The cast is not checked at
  // run time, so `service` must hold exactly that type.
  importService& svc() { return static_cast<importService&>(*service); }

  // The directory's base settings: the profile master's id and the kind.
  void Directory(std::string agent_id = "pm-1", std::string kind = "ldap") {
    nlohmann::json base = {{"agent_id", agent_id}, {"ldap_impl", kind}};
    // A failed ASSERT in a helper leaves only the helper. The test goes on after it, with the
    // failure recorded.
    ASSERT_TRUE(cfg->SetJsonText(cfgs::kLdapConfigBase, base.dump()));
  }
  // The threshold has no effect while the status is 0, but it is given because a save has to carry
  // a valid one.
  void SafeguardOff() { ASSERT_TRUE(service->SaveSafeguard({.Status = 0, .Threshold = 0.2})); }
  void SetOptions(const std::function<void(po::ImportOptions&)>& change,
                  Source source = Source::kLdap) {
    // The row is read, changed and written back whole, so options that `change` does not touch
    // keep their values.
    auto row = settings_dao->GetOrInit(false, source);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    change(row->Options);
    ASSERT_TRUE(settings_dao->Update(*row));
  }
  void Stage(const Staged& s) {
    po::ImportUser u =
        ::tavix::testing::StagedRow({.source = s.source,
                                     .id = s.id,
                                     .third_id = "t-" + s.id,
                                     .first = s.first,
                                     .last = s.last,
                                     .email = s.email.empty() ? s.id + "@example.com" : s.email,
                                     .attribute = s.attribute,
                                     .status = s.status,
                                     .match = s.match,
                                     .action = s.action,
                                     .worker = s.worker,
                                     .groups = s.groups});
    ASSERT_TRUE(store->Insert(u)) << s.id;
  }
  void Stage(std::initializer_list<Staged> rows) {
    // Rows are inserted one by one in list order, which makes the last one the newest. Tests rely
    // on this, because the steps handle the newest row first.
    for (const auto& r : rows) Stage(r);
  }
  nlohmann::json PlatformUser(std::string id, std::string status = "ACTIVE",
                              std::string email = "") {
    // The domain differs from the one Stage uses, so a staged row and a platform user with the
    // same id do not share an address by accident.
    if (email.empty()) email = id + "@corp.example";
    return platform.AddUser({{"unique_id", id},
                             {"email", email},
                             {"user_email", email},
                             {"first_name", "P"},
                             {"last_name", id},
                             {"full_name", "P " + id},
                             {"status", status}});
  }

  // A run's context as the run builds it, for driving single steps.
  ImportConfirmContext RunContext(models::ConfirmParams params = {},
                                  std::string task_id = "task-1") {
    if (params.Trigger.empty()) params.Trigger = "manual";
    // Building the context also stores the import record, so Record(task_id) works right after
    // this call. No step runs until the test calls one.
    ImportConfirmContext c = svc().initConfirmContext(kCtx, Source::kLdap, params, task_id);
    EXPECT_FALSE(c.Err) << c.Err->Text();
    return c;
  }
  // Starts a run and waits for its end.
  Result<models::ImportTaskMeta> Confirm(models::ConfirmParams params,
                                         Source source = Source::kLdap) {
    if (params.Trigger.empty()) params.Trigger = "manual";
    auto meta = svc().ImportConfirmV2(kCtx, source, std::move(params));
    // The wait also happens after a refused start. The returned value is the state at the start of
    // the run; its end has to be read through Meta or Record.
    svc().WaitTasks();
    return meta;
  }
  po::ImportRecord Record(const std::string& id) {
    auto r = records->Get(kCtx, id);
    EXPECT_TRUE(r && *r) << id;
    // A missing record fails the test, and an empty one is returned so that the checks after it
    // can still run without reading through a null pointer.
    return r && *r ? **r : po::ImportRecord{};
  }
  models::ImportTaskMeta Meta(const std::string& id) {
    auto m = service->GetProgressBar(kCtx, id);
    EXPECT_TRUE(m && *m) << id;
    return m && *m ? **m : models::ImportTaskMeta{};
  }
  std::optional<std::string> Lock(std::string_view key = "LDAP") {
    std::string holder;
    // A missing key and an empty holder both mean that the lock is free.
    if (!cache->Get(kCtx, ImportLockKey(key), holder)) return std::nullopt;
    if (holder.empty()) return std::nullopt;
    return holder;
  }
  std::vector<nlohmann::json> CallParams(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : platform.Calls()) {
      // The parameters are a JSON array in call order, so tests reach the first argument with [0].
      if (c.method == method) out.push_back(nlohmann::json::parse(c.params));
    }
    return out;
  }
  size_t Calls(const std::string& method) const { return CallParams(method).size(); }
  std::string Column(const std::string& id, const std::string& col) {
    // The value comes back as text whatever the column's type is, so a status is compared with "1"
    // or "3".
    return peek.One("SELECT " + col + " FROM import_user WHERE unique_id = '" + id + "'");
  }

  // Members are set up in the order they are declared, and later ones use earlier ones: the schema
  // gives the database and the name for `peek`, the directory gives the socket path, and the
  // configuration and logger go into `env`.
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("confirm");
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  // This reaches the tables with plain SQL, past the data access classes, to look at single
  // columns and to make the database fail on purpose.
  db::testing::Peek peek{schema.name};
  ::tavix::testing::TempDir dir{"confirm"};
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<cache::Cache> cache = cache::NewMemoryCache(logger);
  // The pointers from here on are empty until the constructor's body fills them.
  std::shared_ptr<dao::ImportSettingsDao> settings_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<dao::ImportUserDao> store;
  std::shared_ptr<dao::ImportRecordDao> records;
  std::shared_ptr<dao::ImportLogDao> logs;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::unique_ptr<ImportService> service;
};

// The vector is taken by value, so the caller's stays as it was. It is meant for results whose
// order is not part of the check.
inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace tavix::importer::testing
