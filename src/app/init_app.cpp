#include "app/init_app.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/local_configs_provider.h"
#include "app/service_registry.h"
#include "app/wevlo/wevlo_update_middleware.h"
#include "data/dao/ad_ou_dao.h"
#include "data/dao/consumed_assertion_dao.h"
#include "data/dao/cron_task_dao.h"
#include "data/dao/idp_dao.h"
#include "data/dao/import_record_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/db/database_service.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entra/entra_service.h"
#include "directory/entry_service.h"
#include "directory/ldap/ldap_conn.h"
#include "directory/ldap_user_sync.h"
#include "frame/build/version.h"
#include "frame/cache/cache.h"
#include "frame/env/env_manager.h"
#include "frame/logger/logger_service.h"
#include "frame/props/limits.h"
#include "frame/sdnotify/sd_notify.h"
#include "frame/vault/vault_service.h"
#include "gateway/rest/network_api.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/cloud_service.h"
#include "http/cloud_sig.h"
#include "http/controller/controller.h"
#include "http/front/http_server.h"
#include "http/guard/front_guards.h"
#include "http/shadow/shadow_service.h"
#include "http/system/dump_support_files.h"
#include "http/system/system_service.h"
#include "idp/service/idp_service.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service.h"
#include "lib/clock/clock.h"
#include "lib/closer/event_bus.h"
#include "lib/mask/json_string_mask.h"
#include "lib/utils/file_lock.h"

namespace tavix::app {

InitAppResult InitApp(const std::string& prop) {
  // The properties come first: every other component reads them.
  auto props = props::InitAppPropsFromFile(prop);
  if (!props) return Fail(props.error());
  if (auto st = props::CheckNumericLimits(**props); !st) return Fail(st.error());

  // The logger service and the default logger every component logs through.
  auto made_logger_service = logger::NewAppLoggerService(**props);
  if (!made_logger_service) return Fail(made_logger_service.error());
  std::shared_ptr<logger::LoggerService> logger_service = std::move(*made_logger_service);
  auto l = logger_service->NewDefaultLogger("Default");

  // One instance per workspace: the lock is taken before the vault is opened
  // and held for the life of the process.
  const std::string workspace = (*props)->GetString("path.workspace");
  auto workspace_lock = utils::LockFileExclusive(
      (std::filesystem::path(workspace) / ((*props)->GetString("app.name") + ".lock")).string());
  if (!workspace_lock) {
    l->Warnf("lock workspace failed {}", workspace_lock.error());
    if (!workspace_lock.error().Find<utils::FileLockedNode>()) {
      return Fail(Error::Wrapf(workspace_lock.error(), "lock workspace {} failed", workspace));
    }
    return Fail(Error::Wrapf(workspace_lock.error(),
                             "another instance is running on the workspace {}", workspace));
  }
  std::shared_ptr<utils::FileLock> held_lock = std::move(*workspace_lock);

  // The vault holds the keys of the database and the key-value store.
  auto made_vault = vault::NewVaultService(l, *props, std::string(build::VersionName()));
  if (!made_vault) return Fail(made_vault.error());
  std::shared_ptr<vault::VaultService> vault = std::move(*made_vault);

  // The database service: connects and migrates.
  auto made_db = db::NewDatabaseService(l, *props, vault);
  if (!made_db) return Fail(made_db.error());
  std::shared_ptr<db::DatabaseService> database = std::move(*made_db);

  // The local settings over the database's key-value table.
  auto cfg = ProvideLocalConfigs(l, db::ProvideOrmDB(*database), **props, *vault);
  if (!cfg) return Fail(cfg.error());

  // Every component built below, held for the life of the process and let go
  // in the reverse order (the later ones use the earlier ones).
  std::vector<std::shared_ptr<void>> keep = {held_lock, logger_service, vault, database, *cfg};

  // The service-manager notifier and the readiness unit.
  auto notifier = sdnotify::NewSDNotifyService(l, workspace);
  auto sd_unit = sdnotify::NewSDNotifyMiddleware(notifier);
  keep.push_back(notifier);

  // The staging store of fetched users.
  std::shared_ptr<dao::ImportUserDao> import_user_dao = dao::NewImportUserDao(database);

  // The environment manager.
  auto env_manager = env::NewEnvManager(*cfg, l);
  std::shared_ptr<dao::ImportSettingsDao> import_settings_dao = dao::NewImportSettingsDao(database);

  // The strategy manager with its proxy: the route to the user platform. It
  // gets its providers as soon as both exist (below).
  auto strategy_manager =
      gateway::NewServiceStrategyManager(*cfg, *props, l, env_manager, import_settings_dao);
  keep.insert(keep.end(), {import_user_dao, env_manager, import_settings_dao, strategy_manager});

  // The directory side: the event bus, the LDAP dialer, the rule and unit
  // stores, the entry parser, the system log, Entra ID, and the two
  // directory services.
  auto event_bus = std::make_shared<closer::EventBus>();
  std::shared_ptr<directory::Dialer> dialer =
      directory::NewDialer(l, directory::DialerOptionsFromProps(**props));
  std::shared_ptr<dao::ImportRuleDao> import_rule_dao = dao::NewImportRuleDao(database);
  std::shared_ptr<directory::DirectoryEntryService> entry_service =
      directory::NewImportEntryService(*cfg, l);
  std::shared_ptr<dao::AdOuDao> ad_ou_dao = dao::NewAdOuDao(database, l);
  std::shared_ptr<systemlog::SystemLog> system_log =
      systemlog::NewSystemLogImpl(l, strategy_manager);
  directory::DirectoryServiceOptions directory_options =
      directory::DirectoryServiceOptionsFromProps(**props);
  std::shared_ptr<directory::EntraService> entra_service =
      directory::NewEntraService(*cfg, l->CreateChildLogger("entra"), directory_options.entra);
  directory::DirectoryServiceDeps directory_deps;
  directory_deps.configs = *cfg;
  directory_deps.logger = l;
  directory_deps.ldap_dialer = dialer;
  directory_deps.event_bus = event_bus;
  directory_deps.strategy_manager = strategy_manager;
  directory_deps.import_rule_dao = import_rule_dao;
  directory_deps.entry_service = entry_service;
  directory_deps.ad_ou_dao = ad_ou_dao;
  directory_deps.system_log = system_log;
  directory_deps.env_manager = env_manager;
  directory_deps.entra_service = entra_service;
  std::shared_ptr<directory::DirectoryService> directory_service =
      directory::NewDirectoryService(std::move(directory_deps), std::move(directory_options));
  directory::DirectoryImportServiceDeps directory_import_deps;
  directory_import_deps.configs = *cfg;
  directory_import_deps.logger = l;
  directory_import_deps.event_bus = event_bus;
  directory_import_deps.env_manager = env_manager;
  directory_import_deps.directory_service = directory_service;
  directory_import_deps.entry_service = entry_service;
  directory_import_deps.import_rule_dao = import_rule_dao;
  directory_import_deps.ad_ou_dao = ad_ou_dao;
  directory_import_deps.entra_service = entra_service;
  directory_import_deps.strategy_manager = strategy_manager;
  directory_import_deps.system_log = system_log;
  std::shared_ptr<directory::DirectoryImportService> directory_import =
      directory::NewImportDirectoryService(
          std::move(directory_import_deps),
          directory::DirectoryImportServiceOptionsFromProps(**props));
  keep.insert(keep.end(), {event_bus, dialer, import_rule_dao, entry_service, ad_ou_dao, system_log,
                           entra_service, directory_service, directory_import});

  // The import side's stores, cache and scheduler.
  std::shared_ptr<cache::Cache> memory_cache = cache::NewCache(l);
  std::shared_ptr<dao::CronTaskDao> cron_task_dao = dao::NewCronTaskDao(database);
  std::shared_ptr<importer::CronTaskService> cron_task_service =
      importer::NewCronTaskService(l, cron_task_dao);
  std::shared_ptr<dao::ImportLogDao> import_log_dao = dao::NewImportLogDao(database);
  std::shared_ptr<dao::ImportRecordDao> import_record_dao = dao::NewImportRecordDao(database);
  std::shared_ptr<dao::IdpDao> idp_dao = dao::NewIdpDao(database);
  keep.insert(keep.end(), {memory_cache, cron_task_dao, cron_task_service, import_log_dao,
                           import_record_dao, idp_dao});

  // The console core's client, one for the process, and the shadow-mode
  // look-up over it.
  std::shared_ptr<rest::ZorvoAPI> zorvo = rest::NewZorvoAPI(**props);
  std::shared_ptr<shadow::ShadowService> shadow_service = shadow::NewShadowService(l, zorvo);
  keep.insert(keep.end(), {zorvo, shadow_service});

  // The strategy manager can resolve from here on: the import service's
  // token request below needs it.
  strategy_manager->SetProviders(GroupFetchProvider(directory_import),
                                 ShadowProvider(shadow_service));

  // Runs still recorded as running were cut short by the end of an earlier
  // process: they failed (a failure to say so is logged and start-up goes on).
  if (auto s = importer::FailInterruptedRuns(Context::Background(), *import_record_dao, *l); !s) {
    l->Warnf("fail interrupted import runs: {}", s.error());
  }

  // The import service: its sync-done signal and its first
  // token request (a failure there is logged and start-up goes on).
  importer::ImportServiceDeps import_deps;
  import_deps.cfg = *cfg;
  import_deps.props = *props;
  import_deps.logger = l;
  import_deps.import_user_dao = import_user_dao;
  import_deps.strategy_manager = strategy_manager;
  import_deps.directory_import = directory_import;
  import_deps.directory_service = directory_service;
  import_deps.cache = memory_cache;
  import_deps.import_settings_dao = import_settings_dao;
  import_deps.cron_task_service = cron_task_service;
  import_deps.import_log_dao = import_log_dao;
  import_deps.import_record_dao = import_record_dao;
  import_deps.idp_dao = idp_dao;
  import_deps.system_log = system_log;
  import_deps.env_manager = env_manager;
  auto made_import = importer::NewImportUserService(std::move(import_deps));
  if (!made_import) return Fail(made_import.error());
  std::shared_ptr<importer::ImportService> import_service = std::move(*made_import);
  keep.push_back(import_service);

  // The identity provider with its SCIM stores; its refresh loop starts.
  idp::IdpServiceDeps idp_deps;
  idp_deps.cfg = *cfg;
  idp_deps.props = *props;
  idp_deps.logger = l;
  idp_deps.idp_dao = idp_dao;
  idp_deps.scim_group_dao = dao::NewScimGroupDao(database);
  idp_deps.scim_user_dao = dao::NewScimUserDao(database);
  idp_deps.scim_group_member_dao = dao::NewScimGroupMemberDao(database);
  idp_deps.consumed_assertion_dao = dao::NewConsumedAssertionDao(database);
  idp_deps.import_settings_dao = import_settings_dao;
  idp_deps.import_service = import_service;
  idp_deps.strategy_manager = strategy_manager;
  idp_deps.env_manager = env_manager;
  idp_deps.directory_service = directory_service;
  idp_deps.system_log = system_log;
  idp_deps.event_bus = event_bus;
  idp_deps.zorvo = zorvo;
  keep.insert(keep.end(),
              {idp_deps.scim_group_dao, idp_deps.scim_user_dao, idp_deps.scim_group_member_dao});
  std::shared_ptr<idp::IdpService> idp_service = idp::NewIdpService(std::move(idp_deps));
  keep.push_back(idp_service);

  // The one-time cloud migration of group external ids and profile masters,
  // run as a start-up unit.
  std::shared_ptr<WevloUpdateMiddleware> migration_unit =
      NewWevloUpdateMiddleware(l, *cfg, import_user_dao, env_manager, strategy_manager,
                               import_service, idp_service, directory_import);
  keep.push_back(migration_unit);

  // The per-address guards: the limits of the sign-on and SCIM paths, and the
  // blocks after failed SCIM token checks and failed delegated log-ins (both
  // delegated log-in routes share one).
  guard::FrontGuards guards = guard::NewFrontGuards(clock::SystemClock());
  const std::vector<std::string> trusted_proxies =
      guard::TrustedProxies((*props)->GetString("http.trusted_proxies"));

  // The controllers. The cron controller registers every stored scheduled
  // import at once, before the HTTP front exists.
  auto agent_controller = std::make_shared<controller::AgentController>(
      directory_service, directory_import, import_service, entra_service, *cfg,
      guards.delegated_login, trusted_proxies);
  directory::LdapSpecificUserSyncDeps sync_deps;
  sync_deps.logger = l;
  sync_deps.directory_service = directory_service;
  sync_deps.entry_service = entry_service;
  sync_deps.ad_ou_dao = ad_ou_dao;
  sync_deps.import_user_dao = import_user_dao;
  sync_deps.strategy_manager = strategy_manager;
  sync_deps.import_service = importer::PmInfoProviderOf(import_service);
  std::shared_ptr<directory::LdapSpecificUserSyncCmd> user_sync_cmd =
      directory::NewLdapSpecificUserSyncCmd(std::move(sync_deps));
  auto import_controller =
      std::make_shared<controller::ImportController>(import_service, user_sync_cmd);
  auto cron_controller =
      std::make_shared<controller::CronController>(cron_task_service, import_service, l);
  cron_controller->initTask();

  // The auth service and its controller: which scopes a caller has.
  std::shared_ptr<auth::AuthService> auth_service = auth::NewAuthService(l, strategy_manager);
  auto auth_controller = std::make_shared<auth::AuthController>(auth_service);

  // The system service: decides once whether the cloud-side user service is
  // set up; a failed check is logged and start-up goes on.
  std::shared_ptr<system::SystemService> system_service =
      system::NewSystemService(l, *cfg, database, import_service, strategy_manager, env_manager,
                               system::SystemServiceOptionsFromProps(**props));
  // The start-up units, run in order when the application starts and shut
  // down in the same order: a restore or backup script in progress ends
  // with the service.
  Middlewares units({sd_unit, migration_unit, NewStopUnit([system = std::weak_ptr(system_service)] {
                       if (auto s = system.lock()) s->Stop();
                     }),
                     NewEndlessMiddleware(l)});
  // The support dump, over the services it describes.
  std::shared_ptr<system::DumpSupportFilesCommand> dump_supp_cmd =
      system::NewDumpSupportFilesCommand(l, *cfg, mask::NewDefaultJsonStringMask(), database,
                                         idp_service, directory_service, import_service,
                                         directory_import, system_service,
                                         system::DumpSupportFilesOptionsFromProps(**props, zorvo));
  auto system_controller = std::make_shared<controller::SystemController>(
      l, system_service, dump_supp_cmd, directory_service, idp_service, false, shadow_service,
      env_manager, *cfg);

  // The cloud's request-signature keys, kept fresh from the hub information.
  auto sig_keys = std::make_shared<http::RequestSigKeys>();
  std::shared_ptr<http::CloudService> cloud_service =
      http::NewCloudService(l, http::NewStrategyHubInfo(strategy_manager), sig_keys);

  controller::IdpControllerOptions idp_options;
  idp_options.props = *props;
  idp_options.network = rest::NewNetworkAPI();
  idp_options.scim_auth = guards.scim_auth;
  idp_options.delegated_login = guards.delegated_login;
  idp_options.trusted_proxies = trusted_proxies;
  auto idp_controller = std::make_shared<controller::IdpController>(
      l, idp_service, *cfg, env_manager, zorvo, std::move(idp_options));
  auto test_controller = std::make_shared<controller::TestController>(
      l, *cfg, database, idp_service, directory_service, import_service,
      controller::TestControllerOptionsFromProps(**props));
  keep.insert(keep.end(), {user_sync_cmd, auth_service, sig_keys, cloud_service});

  // The HTTP front: the API object with the controllers' bindings, the whole
  // request chain and the loopback server.
  http::HttpServerParts front;
  front.controller.Agent = agent_controller;
  front.controller.Import = import_controller;
  front.controller.Cron = cron_controller;
  front.controller.Auth = auth_controller;
  front.controller.System = system_controller;
  front.controller.Idp = idp_controller;
  front.controller.Test = test_controller;
  front.loggers = [logger_service](const std::string& name) {
    return logger_service->NewDefaultLogger(name);
  };
  front.cfg = *cfg;
  front.env = env_manager;
  front.idp_limiter = guards.idp_requests;
  front.sig_keys = sig_keys;
  auto made_front =
      http::NewHttpServer(std::move(front), http::HttpServerOptionsFromProps(**props));
  if (!made_front) return Fail(made_front.error());
  std::shared_ptr<http::HttpServer> http_server = std::move(*made_front);

  // The service registry: hands the strategy manager the same two providers.
  Service services;
  services.directory = directory_service;
  services.entry = entry_service;
  services.import_user = import_service;
  services.directory_import = directory_import;
  services.strategy_manager = strategy_manager;
  services.cron_task = cron_task_service;
  services.auth = auth_service;
  services.idp = idp_service;
  services.shadow = shadow_service;
  keep.push_back(NewService(std::move(services)));

  // The application.
  App::Parts parts;
  parts.Props = *props;
  parts.Logger = [logger_service](const std::string& name) {
    return logger_service->NewDefaultLogger(name);
  };
  parts.Units = std::move(units);
  parts.Http = http_server;
  std::reverse(keep.begin(), keep.end());
  parts.KeepAlive = std::move(keep);
  return std::make_pair(std::make_unique<App>(std::move(parts)), std::function<void()>([] {}));
}

}  // namespace tavix::app
