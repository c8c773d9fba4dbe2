// The one-time back-fill on the cloud-side user service ("vqs"): platform
// groups that mirror directory or SCIM groups get their external id, and the
// active users that came from the directory or from SCIM get the profile
// master. It runs in the background after start-up, with back-off, and
// records in "wevlo.update.types" which of the two parts is done, so each
// part runs until it has succeeded once and never again after that.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "data/dao/import_user_dao.h"
#include "frame/app/middleware.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/helper/background_loop.h"
#include "gateway/strategy/service_strategy.h"
#include "gateway/strategy/strategy_manager.h"
#include "idp/service/idp_service.h"
#include "importer/import_service.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::app {

class WevloUpdateMiddleware : public StoppableMiddleware {
 public:
  // `logger` is the default logger (the unit logs on its child
  // "wevlo_update_middleware"); the directory import service is needed only as
  // the provider of the import rules' groups. `clock` times the start delay
  // and the back-off waits (the real clock when empty).
  WevloUpdateMiddleware(log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> cfg,
                        std::shared_ptr<dao::ImportUserDao> import_user_dao,
                        std::shared_ptr<env::EnvManager> env_manager,
                        std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
                        std::shared_ptr<importer::ImportService> import_user_service,
                        std::shared_ptr<idp::IdpService> idp_service,
                        std::shared_ptr<gateway::DirectoryImportProvider> directory_import,
                        clock::ClockPtr clock = nullptr);
  // Ends the migration at its next wait (a running attempt is finished first).
  ~WevloUpdateMiddleware() override;

  // On "vqs", schedules the migration 10 seconds from now and returns at
  // once; on "qrv" does nothing. Fails only when the environment type cannot
  // be read.
  Status Run(const InitContext& ctx) override;
  // Logs that the unit stopped; a scheduled or running migration goes on.
  Status Shutdown(const Context& ctx) override;

 private:
  // The retry loop: attempts until one succeeds, 60 have failed or the
  // process stops.
  void migrate();
  // One attempt of both parts that are not recorded yet.
  Status run();
  Status updateGroupExternalId(const Context& ctx);
  Status updateUserPmId(const Context& ctx);
  // The platform ids of the active users of the current source.
  Result<std::vector<std::string>> activeUserIds(const Context& ctx, bool directory);

  log::LoggerPtr l_;
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  std::shared_ptr<dao::ImportUserDao> importUserDao_;
  std::shared_ptr<env::EnvManager> envManager_;
  std::shared_ptr<gateway::ServiceStrategyManager> serviceStrategyManager_;
  std::shared_ptr<importer::ImportService> importUserService_;
  std::shared_ptr<idp::IdpService> idpService_;
  std::shared_ptr<gateway::DirectoryImportProvider> directoryImport_;
  std::atomic<bool> scheduled_{false};
  // Last: stopped before the collaborators its task uses go.
  helper::BackgroundLoop loop_;
};

std::shared_ptr<WevloUpdateMiddleware> NewWevloUpdateMiddleware(
    log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> cfg,
    std::shared_ptr<dao::ImportUserDao> import_user_dao,
    std::shared_ptr<env::EnvManager> env_manager,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<importer::ImportService> import_user_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<gateway::DirectoryImportProvider> directory_import,
    clock::ClockPtr clock = nullptr);

}  // namespace tavix::app
