// The identity-provider service's test world: a real database, the
// substitute user platform (local over a unix socket, cloud-side over HTTP),
// the console core on an HTTP test server, the real directory service over
// fake local settings, a recording import service and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/dao/idp_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_service_impl.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/systemlog/system_log.h"
#include "idp/service/idp_service_impl.h"
#include "lib/closer/event_bus.h"
#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_clock.h"
#include "support/fake_import_service.h"
#include "support/fake_local_configs.h"
#include "support/http_test_server.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::idp::testing {

// The identity-provider store with inserts and token look-ups that can be
// made to fail.
class FailingIdpDao : public dao::IdpDao {
 public:
  // Shares ownership of the real store and forwards to it each call that no flag refuses.
  explicit FailingIdpDao(std::shared_ptr<dao::IdpDao> real) : real_(std::move(real)) {}
  // Atomic, so a test can flip it while another thread is using the store.
  std::atomic<bool> fail_insert{false};
  std::atomic<bool> fail_key_lookup{false};

  Result<bool> CheckIdExist(const Context& ctx, std::string_view id) override {
    return real_->CheckIdExist(ctx, id);
  }
  Status Delete(const Context& ctx, std::string_view id) override { return real_->Delete(ctx, id); }
  Result<std::optional<po::IdpStatus>> ExistByAPIKeyHash(const Context& ctx,
                                                         std::string_view hash) override {
    // Returns an error, which differs from an empty optional: the latter means that the look-up
    // worked and no row has this hash.
    if (fail_key_lookup) return Fail("token look-up refused");
    return real_->ExistByAPIKeyHash(ctx, hash);
  }
  Result<std::optional<po::IdpPO>> GetByUniqueId(const Context& ctx, std::string_view id) override {
    return real_->GetByUniqueId(ctx, id);
  }
  Result<std::optional<po::IdpPO>> GetLast(const Context& ctx) override {
    return real_->GetLast(ctx);
  }
  // The caller's row is passed on by reference, so anything the real store writes into it reaches
  // the caller.
  Status Insert(const Context& ctx, po::IdpPO& row) override {
    // Refuses before the real store is touched, so the database stays as it was.
    if (fail_insert) return Fail("insert refused");
    return real_->Insert(ctx, row);
  }
  Status Restore(const Context& ctx, std::string_view id) override {
    return real_->Restore(ctx, id);
  }
  Status Update(const Context& ctx, const po::IdpPO& row) override {
    return real_->Update(ctx, row);
  }
  Status UpdateLastSyncTime(const Context& ctx) override { return real_->UpdateLastSyncTime(ctx); }

 private:
  std::shared_ptr<dao::IdpDao> real_;
};

// The directory service with delegated authentication scripted (the bind
// itself is the directory service's to test).
class ScriptedDirectory : public directory::directoryService {
 public:
  using directory::directoryService::directoryService;
  // Delegated authentication as scripted: the user of the e-mail when the
  // password is `password`, else the directory's refusal.
  Result<model::LdapUser> DelegateAuth(const Context&, const std::string& email,
                                       const std::string& password, bool) override {
    // Counted before any check, so refused attempts are included.
    ++delegate_calls;
    auto it = directory_users.find(email);
    if (it == directory_users.end()) {
      return Fail(errs::NewErrorByMsg("CODE_DIRECTORY_U_USER_DOES_NOT_EXIST",
                                      "user " + email + " does not exist"));
    }
    // The pair holds the user first and the accepted password second.
    if (password != it->second.second) {
      return Fail(errs::NewErrorByMsg("CODE_DIRECTORY_INVALID_CREDENTIALS", "Invalid Credentials"));
    }
    return it->second.first;
  }
  // Maps an e-mail to the user and the password that is accepted for it. There is no lock, so fill
  // it before other threads sign on.
  std::map<std::string, std::pair<model::LdapUser, std::string>> directory_users;
  std::atomic<int> delegate_calls{0};
};

// Wires the real service to test doubles. Member initialisers create the database, platforms,
// clock and settings; the constructor then serves the platforms, builds the gateway and stores,
// and finally starts the service. Tests reach the same objects through the public members and can
// change them while the service runs.
struct World {
  // With false, service and impl stay null until the test calls Start(), which leaves room to
  // prepare settings, rows or failures first.
  explicit World(bool start_service = true) {
    // Comes before any row is written; the destructor switches it off again.
    po::testing::UseEncryption(true);
    ::tavix::testing::ServePlatform(local, *props, socket);
    ::tavix::testing::ServeCloud(cloud, *props);
    // Has to be set before Start(), which builds the Zorvo client from these properties.
    props->Set("zorvo.api", zorvo.BaseUrl());
    // Built after the platforms are being served, because the calls above take part in filling the
    // settings and properties it receives. The system log runs on the fake clock too.
    auto gateway = ::tavix::testing::BuildGateway(
        {.cfg = cfg, .props = props, .logger = logger, .env = env, .system_log_clock = clock});
    manager = gateway.manager;
    // Wraps the real store, so a test can make single operations fail and still work on real rows
    // otherwise.
    failing_idp_dao = std::make_shared<FailingIdpDao>(dao::NewIdpDao(db, clock));
    // The same object under its interface: a flag set on failing_idp_dao affects the service and
    // the test's own calls through idp_dao alike.
    idp_dao = failing_idp_dao;
    scim_users = dao::NewScimUserDao(db);
    scim_groups = dao::NewScimGroupDao(db);
    scim_members = dao::NewScimGroupMemberDao(db);
    system_log = gateway.system_log;
    auto directory = std::make_shared<ScriptedDirectory>(
        directory::DirectoryServiceDeps{.configs = cfg,
                                        .logger = logger,
                                        .event_bus = event_bus,
                                        .strategy_manager = manager,
                                        .import_rule_dao = dao::NewImportRuleDao(db),
                                        .ad_ou_dao = dao::NewAdOuDao(db, logger),
                                        .system_log = system_log,
                                        .env_manager = env},
        directory::DirectoryServiceOptions{});
    // Both pointers name one object; the concrete type lets tests script users and read the call
    // count.
    scripted_directory = directory;
    directory_service = directory;
    // Comes last, since Start() copies the pointers assigned above.
    if (start_service) Start();
  }
  // The body runs before any member is destroyed, so the clock and the manager still exist while
  // the released sleepers finish with them.
  ~World() {
    // The delayed "identity provider updated" notices sleep on the clock and
    // hold the strategy manager with its platform clients: let them go now.
    clock->ReleaseSleepers();
    po::testing::UseEncryption(false);
  }

  // Hands the current members to a new service and starts it. Replacing a member such as idp_dao
  // later does not reach a service that is already running; calling Start() again builds a new one
  // over the same stores.
  void Start() {
    IdpServiceDeps deps;
    deps.cfg = cfg;
    deps.props = props;
    deps.logger = logger;
    deps.idp_dao = idp_dao;
    deps.scim_group_dao = scim_groups;
    deps.scim_user_dao = scim_users;
    deps.scim_group_member_dao = scim_members;
    deps.import_service = importer;
    deps.strategy_manager = manager;
    deps.env_manager = env;
    deps.directory_service = directory_service;
    deps.system_log = system_log;
    deps.event_bus = event_bus;
    deps.zorvo = rest::NewZorvoAPI(*props);
    deps.clock = clock;
    auto service_impl = std::make_unique<IdpServiceImpl>(std::move(deps));
    service_impl->Start();
    // Taken before the move, which leaves service_impl null. The object itself stays where it is,
    // so the pointer remains good as long as service owns it.
    impl = service_impl.get();
    service = std::move(service_impl);
  }
  void UseVqs(bool on) {
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    // Drops cached answers, so the environment manager sees the new setting at once.
    env->InvalidateCache();
  }
  // Builds an enabled row in memory only; the caller inserts it. Status 1 is enabled, and the
  // sign-on tests use 2 for disabled.
  po::IdpPO Row(std::string unique_id, po::IdpStatus status = 1) {
    po::IdpPO row;
    row.UniqueID = std::move(unique_id);
    row.Name = "Corp IdP";
    row.Status = status;
    row.SystemKey = "okta";
    row.Domain = db::CipherText{std::string("sso.corp.example")};
    row.EntityID = "/saml/default";
    // TokenPasses("scim-token-1") finds the row through this key once it has been inserted.
    row.SetApiKey("scim-token-1");
    return row;
  }
  // A SCIM user, group and membership.
  void AddScimRows() {
    po::ScimUserPO user;
    // Raises the counter first, and the other ids of this call reuse it: the first call makes
    // scim-u-1, up-1, scim-g-1 and scim-m-1, the second call the same names with 2.
    user.UniqueID = "scim-u-" + std::to_string(++rows_made);
    user.UserID = "up-" + std::to_string(rows_made);
    user.Username = db::CipherText{std::string("u@corp.example")};
    // A failed assertion leaves only this helper, so the test goes on with fewer rows than it
    // expects.
    ASSERT_TRUE(scim_users->Create(kCtx, user).has_value());
    po::ScimGroupPO group;
    group.UniqueID = "scim-g-" + std::to_string(rows_made);
    group.DisplayName = db::CipherText{std::string("Staff")};
    ASSERT_TRUE(scim_groups->Create(kCtx, group).has_value());
    po::ScimGroupMember member;
    member.UniqueID = "scim-m-" + std::to_string(rows_made);
    // The membership joins the two rows by their UniqueID values, not by the user's UserID.
    member.UpID = group.UniqueID;
    member.Value = user.UniqueID;
    ASSERT_TRUE(scim_members->Create(kCtx, member).has_value());
  }
  // Each complete AddScimRows() call raises this sum by 3.
  int64_t ScimRowCount() {
    return scim_users->Count(kCtx).value() + scim_groups->Count(kCtx).value() +
           scim_members->Count(kCtx).value();
  }
  // Looks the token up by its hash. Any row found counts, whatever its status; a refused look-up
  // gives false just like an unknown token.
  bool TokenPasses(const std::string& token) {
    auto found = idp_dao->ExistByAPIKeyHash(kCtx, po::ApiKeyHash(token));
    return found.has_value() && found->has_value();
  }
  // A registered directory of that kind in the local settings.
  void RegisterDirectory(const std::string& kind) {
    // The kind is pasted into the JSON unescaped: "ad" gives "ldap_impl":"ad", and a quote inside
    // it would break the text.
    ASSERT_TRUE(cfg->SetJsonText(cfgs::kLdapConfigBase,
                                 R"({"host":"ldap.corp.example","ldap_impl":")" + kind + "\"}"));
    ASSERT_TRUE(cfg->SetBool(cfgs::kLdapIsRegistered, true));
  }
  // Copies the recorded calls with exactly this method name, in the order the platform lists them.
  // Clear the calls beforehand to count those of one step.
  std::vector<::tavix::testing::PlatformCall> CallsOf(
      const ::tavix::testing::SubstituteUserPlatform& p, const std::string& method) {
    std::vector<::tavix::testing::PlatformCall> out;
    for (auto& c : p.Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // Whether a platform received the event of that type naming that action.
  bool HasEvent(const ::tavix::testing::SubstituteUserPlatform& p, const std::string& type,
                const std::string& action = "") {
    for (const auto& e : p.PublishedLogs()) {
      // Matching is done on the compact JSON text, which has no space after a colon; the action
      // pattern below relies on that.
      const std::string text = e.dump();
      // The quotes around the type keep it from matching inside a longer name.
      if (text.find("\"" + type + "\"") == std::string::npos) continue;
      // An empty action accepts any event of the type.
      if (action.empty() || text.find("\"display_name\":\"" + action + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  inline static const Context kCtx = Context::Background();
  // Number of AddScimRows() calls so far, used as the suffix that keeps ids unique.
  int rows_made = 0;

  // Must stay ahead of db, whose initialiser moves the service out of it. Members are initialised
  // in the order of declaration, and several below depend on that.
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("idpsvc");
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  ::tavix::testing::TempDir dir{"idpsvc"};
  // Lies inside the temporary directory, so dir has to be declared first.
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform local;
  ::tavix::testing::SubstituteUserPlatform cloud;
  ::tavix::testing::HttpTestServer zorvo;
  // Shared by the store, the system log and the service, so one Advance() moves time for all of
  // them.
  std::shared_ptr<::tavix::testing::FakeClock> clock =
      std::make_shared<::tavix::testing::FakeClock>();
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  // Uses cfg and logger, which therefore have to come earlier.
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<closer::EventBus> event_bus = std::make_shared<closer::EventBus>();
  std::shared_ptr<::tavix::testing::FakeImportService> importer =
      std::make_shared<::tavix::testing::FakeImportService>();
  // From here down the pointers are null until the constructor fills them.
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<FailingIdpDao> failing_idp_dao;
  std::shared_ptr<dao::IdpDao> idp_dao;
  std::shared_ptr<dao::ScimUserDao> scim_users;
  std::shared_ptr<dao::ScimGroupDao> scim_groups;
  std::shared_ptr<dao::ScimGroupMemberDao> scim_members;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<ScriptedDirectory> scripted_directory;
  std::shared_ptr<directory::DirectoryService> directory_service;
  // Declared after everything it uses. Destruction runs in reverse order, so the service goes
  // before its stores, clock and platforms.
  std::unique_ptr<IdpService> service;
  // Borrowed from service for access to the concrete class; null until Start().
  IdpServiceImpl* impl = nullptr;
};

}  // namespace tavix::idp::testing
