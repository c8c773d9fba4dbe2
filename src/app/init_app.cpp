#include "app/init_app.h"

#include <filesystem>

#include "app/local_configs_provider.h"
#include "data/dao/import_settings_dao.h"
#include "data/db/database_service.h"
#include "frame/build/version.h"
#include "frame/env/env_manager.h"
#include "frame/logger/logger_service.h"
#include "frame/props/limits.h"
#include "frame/sdnotify/sd_notify.h"
#include "frame/vault/vault_service.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/cloud_service.h"
#include "http/cloud_sig.h"
#include "http/controller/controller.h"
#include "http/front/http_server.h"
#include "http/shadow/shadow_service.h"
#include "http/guard/front_guards.h"
#include "lib/clock/clock.h"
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

  // The service-manager notifier and the readiness unit.
  auto notifier = sdnotify::NewSDNotifyService(l, (*props)->GetString("path.workspace"));
  auto sd_unit = sdnotify::NewSDNotifyMiddleware(notifier);

  // The environment manager.
  auto env_manager = env::NewEnvManager(*cfg, l);
  std::shared_ptr<dao::ImportSettingsDao> import_settings_dao = dao::NewImportSettingsDao(database);

  // The strategy manager with its proxy: the route to the user platform. The
  // service registry hands it its providers once every service is built.
  auto strategy_manager =
      gateway::NewServiceStrategyManager(*cfg, *props, l, env_manager, import_settings_dao);

  // The one publisher of system-log events, handed to every service that emits them.
  std::shared_ptr<systemlog::SystemLog> system_log =
      systemlog::NewSystemLogImpl(l, strategy_manager);

  // The cloud's request-signature keys, kept fresh by the cloud service from
  // the hub information once the strategy manager has its providers.
  auto sig_keys = std::make_shared<http::RequestSigKeys>();
  std::shared_ptr<http::CloudService> cloud_service =
      http::NewCloudService(l, http::NewStrategyHubInfo(strategy_manager), sig_keys);

  // The per-address guards: the limits of the sign-on and SCIM paths, and the
  // blocks after failed SCIM token checks and failed delegated log-ins.
  guard::FrontGuards guards = guard::NewFrontGuards(clock::SystemClock());

  // The auth service and its controller: which scopes a caller has.
  std::shared_ptr<auth::AuthService> auth_service = auth::NewAuthService(l, strategy_manager);
  auto auth_controller = std::make_shared<auth::AuthController>(auth_service);

  // The console core's client, one for the process, and the shadow-mode
  // look-up over it.
  std::shared_ptr<rest::ZorvoAPI> zorvo = rest::NewZorvoAPI(**props);
  std::shared_ptr<shadow::ShadowService> shadow_service = shadow::NewShadowService(l, zorvo);

  // The HTTP front: the API object with the controllers' bindings, the whole
  // request chain and the loopback server. The system controller here serves
  // only the request-mode steps (environment switch, shadow-mode guard).
  controller::Controller controllers;
  controllers.Auth = auth_controller;
  http::HttpServerParts front;
  front.controller = controllers;
  front.modes = std::make_shared<controller::SystemController>(
      l, nullptr, nullptr, nullptr, nullptr, false, shadow_service, env_manager, *cfg);
  front.loggers = [logger_service](const std::string& name) {
    return logger_service->NewDefaultLogger(name);
  };
  front.cfg = *cfg;
  front.env = env_manager;
  front.idp_limiter = guards.idp_requests;
  front.sig_keys = sig_keys;
  auto made_front = http::NewHttpServer(std::move(front), http::HttpServerOptionsFromProps(**props));
  if (!made_front) return Fail(made_front.error());
  std::shared_ptr<http::HttpServer> http_server = std::move(*made_front);

  // The start-up units, run in order when the application starts.
  Middlewares units({sd_unit, NewEndlessMiddleware(l)});

  // The application.
  App::Parts parts;
  parts.Props = *props;
  parts.Logger = [logger_service](const std::string& name) {
    return logger_service->NewDefaultLogger(name);
  };
  parts.Units = std::move(units);
  parts.Http = http_server;
  // The failure guards wait here for the SCIM token check and the delegated
  // log-in; the limiters live in the request chain.
  parts.KeepAlive = {held_lock,
                     logger_service,
                     vault,
                     database,
                     *cfg,
                     notifier,
                     env_manager,
                     import_settings_dao,
                     strategy_manager,
                     system_log,
                     zorvo,
                     shadow_service,
                     guards.scim_auth,
                     guards.delegated_login,
                     auth_controller,
                     sig_keys,
                     cloud_service};
  return std::make_pair(std::make_unique<App>(std::move(parts)), std::function<void()>([] {}));
}

}  // namespace tavix::app
