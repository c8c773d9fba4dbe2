// The platform gateway of the benchmarks: the strategy manager with stand-in
// providers over the substitute user platform on a unix socket.
#pragma once

#include <memory>
#include <string>

#include "bench_db.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_manager.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"
#include "support/user_platform.h"

namespace tavix::bench {

struct BenchGateway {
  // The platform listens on `socket`.
  explicit BenchGateway(const std::string& socket) {
    platform.ListenUnix(socket);
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    env = env::NewEnvManager(cfg, logger);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
  }

  tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  log::LoggerPtr logger = std::make_shared<NullLogger>();
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
};

}  // namespace tavix::bench
