// A directory service on real collaborators for the directory tests: the
// local settings on PostgreSQL behind a recording wrapper, the substitute user
// platform (local over a unix socket, cloud-side over HTTP), the substitute
// Graph, the real stores of units and rules, the event bus and the real
// dialer behind a wrapper that keeps the last client certificate; the import
// service over them on request.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/local_configs_provider.h"
#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entra/entra_service.h"
#include "directory/entry_service.h"
#include "frame/cfgs/config_keys.h"
#include "frame/env/env_manager.h"
#include "frame/metadata/request_context.h"
#include "gateway/strategy/strategy_doubles.h"
#include "gateway/systemlog/system_log.h"
#include "lib/closer/event_bus.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::directory::testing {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::SlapdServer;
using ::tavix::testing::SubstituteUserPlatform;
using V = std::vector<std::string>;

// The local settings, recording every write in order; a key can be made to
// refuse its writes or its deletion.
class RecordingConfigs : public cfgs::LocalConfigs {
 public:
  // The wrapped settings must not be null, since every call is forwarded to them without a check.
  explicit RecordingConfigs(std::shared_ptr<cfgs::LocalConfigs> inner) : in_(std::move(inner)) {}
  using cfgs::LocalConfigs::Exits;

  Result<std::optional<std::string>> Read(std::string_view key) override { return in_->Read(key); }
  Status Set(std::string_view key, std::string_view text) override {
    // Recorded before the refusal check, so Writes() lists attempts: a refused write shows up
    // there although the stored value is unchanged.
    Record("set " + std::string(key));
    if (key == refuse_set) return Fail("write refused");
    return in_->Set(key, text);
  }
  Status DeleteConfig(std::string_view key) override {
    Record("del " + std::string(key));
    // The refusal comes before the inner call, so the key keeps its stored value, as it would
    // after a real failure.
    if (key == refuse_delete) return Fail("delete refused");
    return in_->DeleteConfig(key);
  }
  bool Exits(std::string_view key) override { return in_->Exits(key); }
  Status DumpTo(std::ostream& w) override { return in_->DumpTo(w); }

  // Returns a copy made under the lock, so a test can walk the list while other threads go on
  // writing settings.
  V Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void ClearWrites() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  // Both refusal keys are compared for exact equality and read without mu_, so set them while no
  // other thread is writing settings.
  std::string refuse_delete;
  std::string refuse_set;

 private:
  void Record(std::string w) {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(w));
  }
  std::shared_ptr<cfgs::LocalConfigs> in_;
  std::mutex mu_;
  V writes_;  // guarded by mu_
};

// The real dialer, keeping the last certificate it was given.
class CertDialer : public Dialer {
 public:
  explicit CertDialer(std::shared_ptr<Dialer> inner) : in_(std::move(inner)) {}
  Result<LDAPConnPtr> Dial(std::string_view host, int port, bool ssl) override {
    // Counted before the call, so failed dials count too; plain and bind dials share this one
    // counter.
    ++dials;
    return in_->Dial(host, port, ssl);
  }
  Result<BindLDAPConnPtr> DialBind(std::string_view host, int port, bool ssl, std::string_view dn,
                                   std::string_view pw) override {
    ++dials;
    return in_->DialBind(host, port, ssl, dn, pw);
  }
  // The copy is taken under mu before the original is moved on, and the lock is released before
  // the inner dialer runs, so mu is not held during its work.
  void SetClientCert(std::optional<model::ClientCert> cert) override {
    {
      std::lock_guard lock(mu);
      last = cert;
    }
    in_->SetClientCert(std::move(cert));
  }
  bool ValidateCert() const override { return in_->ValidateCert(); }
  // nullopt has two meanings here: no certificate was set yet, or the last call passed none.
  std::optional<model::ClientCert> Last() {
    std::lock_guard lock(mu);
    return last;
  }
  std::atomic<int> dials{0};

 private:
  std::mutex mu;
  std::optional<model::ClientCert> last;  // guarded by mu
  std::shared_ptr<Dialer> in_;
};

// A directory-source query of the Active Directory source (the source the
// Entra directory imports under too).
inline model::ImportDataSourceQuery Query(std::string type = "full_import") {
  model::ImportDataSourceQuery q;
  q.Source = define::ImportUserSource::kAd;
  q.ImportType = std::move(type);
  return q;
}

// A loopback port that nothing listens on.
inline int RefusedPort() {
  // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port and
  // getsockname reads the number back. Without a listen call, a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; callers expect the host's.
  return ntohs(a.sin_port);
}

inline std::vector<std::string> Methods(const SubstituteUserPlatform& p) {
  V out;
  for (const auto& c : p.Calls()) out.push_back(c.method);
  return out;
}
// The methods of interest here, in call order (user look-ups of the actor
// left out).
inline V Notices(const SubstituteUserPlatform& p) {
  V out;
  for (const auto& c : p.Calls()) {
    if (c.method == "logs_syncPublish") {
      // The call's parameters are a JSON array, with the log record as its first element.
      auto log = nlohmann::json::parse(c.params)[0];
      std::string t = log["event"]["type"];
      // An event becomes its type plus one suffix for each action target: type "t" with action
      // targets "a" and "b" gives "t:a:b". Targets of other types add nothing.
      for (const auto& target : log["target"]) {
        if (target["type"] == "action") t += ":" + target["display_name"].get<std::string>();
      }
      out.push_back(t);
    } else if (c.method.rfind("system_", 0) == 0) {
      // rfind with position 0 is a prefix test. These calls are kept by bare method name, without
      // their parameters.
      out.push_back(c.method);
    }
  }
  return out;
}

// Members are built in the order of their declaration, before the constructor body runs, and
// several use earlier ones: db takes its service from schema, socket needs dir, dialer needs
// logger. Keep that order when adding fields.
struct World {
  explicit World(SlapdServer* slapd = nullptr)
      : slapd_(slapd ? slapd : &::tavix::testing::SharedSlapd()) {
    auto c = app::ProvideLocalConfigs(logger, db::ProvideOrmDB(*db), *schema.props, *vault);
    // A constructor cannot return a Status and gtest's fatal assertions do not work in one, so a
    // failed setup is thrown and ends the test before *c is used.
    if (!c) throw std::runtime_error(c.error().Text());
    // From here on the collaborators get the recording wrapper and not the inner settings, so
    // their writes land in one ordered list.
    cfg = std::make_shared<RecordingConfigs>(*c);
    ::tavix::testing::ServePlatform(local, *props, socket);
    ::tavix::testing::ServeCloud(cloud, *props);
    cloud.SetHubInfo({{"host_ping_passed", true}});
    // The settings check reads the members of a group as well as the users. An unknown group is
    // answered as not found, which the check reports as an error, so this id has to exist.
    graph.AddGroup("no-group", "answers the settings check");
    env = env::NewEnvManager(cfg, logger);
    // The gateway shares cfg, props, logger and env with the directory service, so both sides see
    // the same settings. Of the result, the manager and the system log are kept for later use.
    auto gateway = ::tavix::testing::BuildGateway(
        {.cfg = cfg, .props = props, .logger = logger, .env = env});
    manager = gateway.manager;
    system_log = gateway.system_log;
    ou_dao = dao::NewAdOuDao(db, logger);
    rule_dao = dao::NewImportRuleDao(db);
    // Sign-in and Graph calls both go to the one substitute. No clock is given here, unlike the
    // directory service options below, which carry the fake one.
    EntraOptions entra{.endpoints = {.login_base = graph.BaseUrl(),
                                     .graph_base = graph.BaseUrl(),
                                     .ca_file = graph.CaFile()},
                       .clock = nullptr};
    entra_service = NewEntraService(cfg, logger, entra);
    svc = NewDirectoryService(
        {.configs = cfg,
         .logger = logger,
         .ldap_dialer = dialer,
         .event_bus = bus,
         .strategy_manager = manager,
         .import_rule_dao = rule_dao,
         .entry_service = NewImportEntryService(cfg, logger),
         .ad_ou_dao = ou_dao,
         .system_log = system_log,
         .env_manager = env,
         .entra_service = entra_service,
         .entra_config_checker = {}},
        {.static_path = po::testing::ShippedStatic(), .entra = entra, .clock = clock});
    // The handler runs on the bus's own time and reaches into this object, hence the lock.
    // any_cast throws for a payload of another type, so this topic must carry a ServiceStatus by
    // value.
    bus->SubscribeAsync(kTopicServicesStatusUpdated, [this](const std::any& a) {
      std::lock_guard lock(mu);
      statuses.push_back(std::any_cast<ServiceStatus>(a));
    });
  }
  // Handlers still running use mu and statuses through the captured pointer, so they must finish
  // before the members are destroyed.
  ~World() { bus->WaitAsync(); }

  void UseVqs(bool on) {
    // ASSERT_TRUE leaves just this helper: if the write fails, the cache is not invalidated and
    // the calling test goes on with a recorded failure.
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    // env may still hold the earlier value, so the switch takes effect only once its cache is
    // dropped.
    env->InvalidateCache();
  }
  model::RegistrationParams Ldap() { return Ldap(*slapd_); }
  // Takes any server, so a test can register a second directory; the overload without arguments
  // uses the one chosen at construction.
  model::RegistrationParams Ldap(const SlapdServer& s) {
    model::RegistrationParams p;
    p.Host = s.host();
    p.Port = s.port();
    p.BindDn = SlapdServer::kAdminDn;
    p.BindPassword = SlapdServer::kAdminPassword;
    p.RootDn = SlapdServer::kBase;
    p.Type = "LDAP";
    p.LdapImpl = "ldap";
    p.Certificate = model::ClientCert{};
    p.EntraID = model::EntraIDConfig{};
    return p;
  }
  model::RegistrationParams Entra() {
    model::RegistrationParams p;
    // An Entra registration has type "AD" and is told apart by LdapImpl alone. Host, port and bind
    // data stay at their defaults; the credentials are those the substitute Graph expects.
    p.Type = "AD";
    p.LdapImpl = "entra-id";
    p.Certificate = model::ClientCert{};
    p.EntraID = model::EntraIDConfig{graph.client_id, graph.client_secret, graph.tenant};
    return p;
  }
  // The star unwraps the Result only, so the read itself must succeed; an absent value still
  // reaches the caller as nullopt.
  std::optional<std::string> Stored(cfgs::JsonConfigKey key) { return *cfg->GetJsonText(key); }
  model::LdapBaseConfig StoredBase() {
    auto text = Stored(cfgs::kLdapConfigBase);
    EXPECT_TRUE(text.has_value());
    // An absent value is reported by the EXPECT above and then decoded as "{}", so the test goes
    // on with defaults instead of reading an empty optional.
    return *models::DecodeJSON<model::LdapBaseConfig>(text.value_or("{}"));
  }
  // Waits until the platform holds `n` published system-log events.
  static std::vector<nlohmann::json> AwaitLogs(const SubstituteUserPlatform& p, size_t n) {
    // At most 500 waits of 10 ms, about five seconds. When the time runs out the shorter list is
    // returned without a failure, so callers must check the size; it can also hold more than n.
    for (int i = 0; i < 500 && p.PublishedLogs().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p.PublishedLogs();
  }
  bool Flag(cfgs::BoolConfigKey key) { return *cfg->GetDefBool(key, false); }
  // The import service over this directory service and its stores.
  std::unique_ptr<DirectoryImportService> ImportService(
      DirectoryImportServiceOptions options = {}) {
    // Only a missing clock is filled in, so a test can pass its own clock and other options.
    if (!options.clock) options.clock = clock;
    return NewImportDirectoryService({.configs = cfg,
                                      .logger = logger,
                                      .event_bus = bus,
                                      .env_manager = env,
                                      .directory_service = svc,
                                      .entry_service = NewImportEntryService(cfg, logger),
                                      .import_rule_dao = rule_dao,
                                      .ad_ou_dao = ou_dao,
                                      .entra_service = entra_service,
                                      .strategy_manager = manager,
                                      .system_log = system_log},
                                     std::move(options));
  }
  std::vector<ServiceStatus> Statuses() {
    // Wait first, lock second: the handlers need mu to finish, so waiting with the lock held would
    // never end.
    bus->WaitAsync();
    std::lock_guard lock(mu);
    return statuses;
  }

  SlapdServer* slapd_;
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("dirworld");
  // Moves the service out of schema, so later code must go through db; schema.service is no longer
  // usable.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  std::shared_ptr<db::testing::FixedVault> vault = std::make_shared<db::testing::FixedVault>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>("Default");
  std::shared_ptr<::tavix::testing::FakeClock> clock =
      std::make_shared<::tavix::testing::FakeClock>();
  ::tavix::testing::TempDir dir{"dirworld"};
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform local;
  SubstituteUserPlatform cloud;
  ::tavix::testing::FakeGraph graph;
  std::shared_ptr<RecordingConfigs> cfg;
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<dao::AdOuDao> ou_dao;
  std::shared_ptr<dao::ImportRuleDao> rule_dao;
  std::shared_ptr<EntraService> entra_service;
  std::shared_ptr<closer::EventBus> bus = std::make_shared<closer::EventBus>();
  std::shared_ptr<CertDialer> dialer = std::make_shared<CertDialer>(NewDialer(logger));
  std::mutex mu;
  std::vector<ServiceStatus> statuses;  // guarded by mu
  std::shared_ptr<DirectoryService> svc;
  // Carries the acting user's id, for calls made on behalf of an administrator.
  Context ctx = metadata::AppendUserID(Context::Background(), "admin-1");
};

}  // namespace tavix::directory::testing
