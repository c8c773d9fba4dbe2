// One builder for the tests' worlds of the import engine: the platform
// gateway (the strategy manager with stand-in providers, the system log), the
// directory side (unit and rule stores, entry service, directory service and
// its import service), the substitute user platform served where the clients
// look for it, the stored settings of a directory on the slapd harness, and
// staged rows as the import tests write them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/apitypes/schema.h"
#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/db/database_service.h"
#include "data/po/import_user_po.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entry_service.h"
#include "directory/kind_defaults.h"
#include "directory/ldap/ldap_conn.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "lib/clock/clock.h"
#include "support/slapd_harness.h"
#include "support/strategy_doubles.h"
#include "support/user_platform.h"

namespace tavix::testing {

// What a world's stack is built over.
struct StackOptions {
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<props::AppProps> props;
  log::LoggerPtr logger;
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<db::DatabaseService> db;  // the unit and rule stores; none without it
  // The strategy manager's settings store; null for one that keeps none.
  std::shared_ptr<dao::ImportSettingsDao> settings;
  clock::ClockPtr system_log_clock;  // null for the system clock
  // The directory service's dialer; null for the real one.
  std::shared_ptr<directory::Dialer> dialer;
  std::string static_path;
  // Whether the directory service gets the gateway, the rule store and the
  // environment as the service wires it, or only its settings, dialer, entry
  // service and unit store.
  bool wired_directory = true;
};

// The gateway and the directory side of a world.
struct EngineStack {
  StackOptions options;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<dao::AdOuDao> ous;
  std::shared_ptr<dao::ImportRuleDao> rules;
  std::shared_ptr<directory::DirectoryEntryService> entries;
  std::shared_ptr<directory::DirectoryService> directory;

  // The directory import service over this stack.
  std::unique_ptr<directory::DirectoryImportService> DirectoryImport(
      directory::DirectoryImportServiceOptions import_options = {}) const {
    return directory::NewImportDirectoryService({.configs = options.cfg,
                                                 .logger = options.logger,
                                                 .env_manager = options.env,
                                                 .directory_service = directory,
                                                 .entry_service = entries,
                                                 .import_rule_dao = rules,
                                                 .ad_ou_dao = ous,
                                                 .strategy_manager = manager,
                                                 .system_log = system_log},
                                                std::move(import_options));
  }
};

// A directory service on its settings, dialer, entry service and unit store
// alone: no gateway, rule store or environment.
inline std::unique_ptr<directory::DirectoryService> NewBareDirectory(
    std::shared_ptr<cfgs::LocalConfigs> cfg, log::LoggerPtr logger,
    std::shared_ptr<directory::Dialer> dialer,
    std::shared_ptr<directory::DirectoryEntryService> entries, std::shared_ptr<dao::AdOuDao> ous,
    std::string static_path) {
  return directory::NewDirectoryService({.configs = std::move(cfg),
                                         .logger = std::move(logger),
                                         .ldap_dialer = std::move(dialer),
                                         .entry_service = std::move(entries),
                                         .ad_ou_dao = std::move(ous)},
                                        {std::move(static_path)});
}

// The strategy manager with stand-in providers; `settings` null for a
// settings store that keeps none.
inline std::shared_ptr<gateway::ServiceStrategyManager> NewStandInManager(
    std::shared_ptr<cfgs::LocalConfigs> cfg, std::shared_ptr<props::AppProps> props,
    log::LoggerPtr logger, std::shared_ptr<env::EnvManager> env,
    std::shared_ptr<dao::ImportSettingsDao> settings = nullptr) {
  auto manager = gateway::NewServiceStrategyManager(
      std::move(cfg), std::move(props), std::move(logger), std::move(env),
      settings ? std::move(settings) : std::make_shared<gateway::testing::NoSettings>());
  manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                        std::make_shared<gateway::testing::FakeShadow>());
  return manager;
}

// The strategy manager with stand-in providers and the system log over it.
inline EngineStack BuildGateway(StackOptions o) {
  EngineStack s;
  s.manager = NewStandInManager(o.cfg, o.props, o.logger, o.env, o.settings);
  s.system_log = systemlog::NewSystemLogImpl(o.logger, s.manager, o.system_log_clock);
  s.options = std::move(o);
  return s;
}

// The gateway, the stores, the entry service and the directory service.
inline EngineStack BuildStack(StackOptions o) {
  EngineStack s = BuildGateway(std::move(o));
  const StackOptions& opt = s.options;
  s.ous = dao::NewAdOuDao(opt.db, opt.logger);
  s.rules = dao::NewImportRuleDao(opt.db);
  s.entries = directory::NewImportEntryService(nullptr, opt.logger);
  auto dialer = opt.dialer ? opt.dialer : directory::NewDialer(opt.logger);
  if (opt.wired_directory) {
    s.directory = directory::NewDirectoryService({.configs = opt.cfg,
                                                  .logger = opt.logger,
                                                  .ldap_dialer = dialer,
                                                  .strategy_manager = s.manager,
                                                  .import_rule_dao = s.rules,
                                                  .entry_service = s.entries,
                                                  .ad_ou_dao = s.ous,
                                                  .system_log = s.system_log,
                                                  .env_manager = opt.env},
                                                 {opt.static_path});
  } else {
    s.directory =
        NewBareDirectory(opt.cfg, opt.logger, std::move(dialer), s.entries, s.ous, opt.static_path);
  }
  return s;
}

// The substitute user platform on `socket`, where the local clients look.
inline void ServePlatform(SubstituteUserPlatform& platform, props::AppPropsImpl& props,
                          const std::string& socket) {
  platform.ListenUnix(socket);
  props.Set("path.qrv_go.jsonrpc_sock", socket);
}

// The cloud-side substitute over HTTP, where the cloud clients look.
inline void ServeCloud(SubstituteUserPlatform& cloud, props::AppPropsImpl& props) {
  cloud.ListenHttp();
  props.Set("vqs.api", cloud.HttpBaseUrl());
}

// The base settings of an LDAP directory at `host`:`port` bound as the slapd
// harness's administrator.
inline model::LdapBaseConfig SlapdBase(const std::string& host, int port,
                                       const std::string& root = SlapdServer::kBase,
                                       const std::string& type = "LDAP") {
  model::LdapBaseConfig b;
  b.Host = host;
  b.Port = port;
  b.BindDn = SlapdServer::kAdminDn;
  b.BindPassword = SlapdServer::kAdminPassword;
  b.RootDn = root;
  b.LdapImpl = "ldap";
  b.Type = type;
  return b;
}

// The kind's default mapping with every unit connected, then `edit`.
inline model::LdapIntegrationConfig ConnectAllMapping(
    const model::LdapBaseConfig& b, const std::string& static_path, log::Logger& logger,
    const std::function<void(model::LdapIntegrationConfig&)>& edit = {}) {
  auto m = directory::DefaultAttrMapping(b, static_path, logger);
  m.ConnectAllOus = true;
  if (edit) edit(m);
  return m;
}

// Stores the base settings, and the mapping when one is given.
inline Status StoreDirectory(cfgs::LocalConfigs& cfg, const model::LdapBaseConfig& b,
                             const model::LdapIntegrationConfig* mapping = nullptr) {
  auto base = models::EncodeJSON(b);
  if (!base) return Fail(base.error());
  if (auto s = cfg.SetJsonText(cfgs::kLdapConfigBase, *base); !s) return s;
  if (!mapping) return Ok();
  auto map = models::EncodeJSON(*mapping);
  if (!map) return Fail(map.error());
  return cfg.SetJsonText(cfgs::kLdapConfigAttrMapping, *map);
}

// Points the directory service at stored base settings and `mapping`.
inline void UseCached(directory::DirectoryService& directory,
                      model::LdapIntegrationConfig mapping) {
  directory.ClearCachedConfigBase();
  directory.SetCachedAttrMapping(std::move(mapping));
}

// A staged row as the import tests write it.
struct StagedUser {
  define::ImportUserSource source = define::ImportUserSource::kLdap;
  std::string id;
  std::string third_id;
  std::string first;
  std::string last;
  std::string email;
  std::string attribute = "{}";
  po::ImportUserStatus status = po::kImportUserPending;
  int64_t match = po::kMatchNone;
  int64_t action = po::kActionNew;
  std::string worker;
  std::vector<std::string> groups;
};

// The row of a full import for `s`.
inline po::ImportUser StagedRow(const StagedUser& s) {
  po::ImportUser r;
  r.UniqueID = s.id;
  r.Source = s.source;
  r.ThirdPartyID = s.third_id;
  r.FirstName = db::CipherText(s.first);
  r.LastName = db::CipherText(s.last);
  r.Email = db::CipherText(s.email);
  r.Attribute = db::CipherText(s.attribute);
  r.Status = s.status;
  r.MatchStatus = s.match;
  r.Action = s.action;
  r.MatchWorkerID = s.worker;
  r.GroupIDs = s.groups;
  r.Type = "full_import";
  return r;
}

}  // namespace tavix::testing
