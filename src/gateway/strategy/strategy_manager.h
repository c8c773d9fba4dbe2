// The single route to the user platform: keeps one strategy per environment
// type, made on first use and kept for the life of the process, and the
// proxy that resolves the current one on every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/dao/import_settings_dao.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/service_strategy.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::gateway {

inline constexpr std::string_view kProvidersNotSet =
    "providers for service strategy not set, call SetProviders first";

class ServiceStrategyManager {
 public:
  virtual ~ServiceStrategyManager() = default;

  // Hands over the two providers; until then every resolution fails.
  virtual void SetProviders(std::shared_ptr<DirectoryImportProvider> directory_import,
                            std::shared_ptr<ShadowServiceProvider> shadow_service) = 0;
  // Whether SetProviders has handed both over (resolutions can succeed).
  virtual bool HasProviders() = 0;
  // The strategy of the current environment type, made on first use.
  virtual Result<std::shared_ptr<ServiceStrategy>> GetStrategy(const Context& ctx) = 0;
  // The strategy of the environment type `type` ("vqs" or "qrv"), made on
  // first use, whatever the current type is.
  virtual Result<std::shared_ptr<ServiceStrategy>> GetStrategyOf(const std::string& type) = 0;
  virtual Result<std::string> GetCurrentStrategyType() = 0;
  // The environment types that have a strategy, in no fixed order.
  virtual std::vector<std::string> ListRegisteredStrategies() = 0;
  virtual StrategyProxy& Strategy() = 0;
};

std::shared_ptr<ServiceStrategyManager> NewServiceStrategyManager(
    std::shared_ptr<cfgs::LocalConfigs> cfg, std::shared_ptr<props::AppProps> props,
    log::LoggerPtr logger, std::shared_ptr<env::EnvManager> env_manager,
    std::shared_ptr<dao::ImportSettingsDao> import_settings);

}  // namespace tavix::gateway
