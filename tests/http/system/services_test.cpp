// The services record hands the strategy manager its providers: before it,
// every call through the strategy proxy fails; after it, calls reach the user
// platform.
#include "http/system/services.h"

#include <gtest/gtest.h>

#include "http/controller/recording_fakes.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::system {
namespace TAVIX_TEST_UNIT {

// Answers the mode question with a fixed false. The same object goes in as the last argument of
// NewService and must come back as ShadowService.
class NotShadow : public shadow::ShadowService {
 public:
  Result<bool> IsShadowMode() override { return false; }
};

TEST(NewService, HandsTheStrategyManagerItsProviders) {
  ::tavix::testing::TempDir dir("services");
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  platform.AddUser({{"unique_id", "u1"}, {"first_name", "Local"}});
  platform.ListenUnix(socket);
  auto props = std::make_shared<props::AppPropsImpl>();
  // This has to be the very path the platform double listens on, since the lookup of u1 is meant
  // to end there.
  props->Set("path.qrv_go.jsonrpc_sock", socket);
  auto cfg = std::make_shared<::tavix::testing::FakeLocalConfigs>();
  auto logger = std::make_shared<::tavix::testing::CaptureLogger>();
  auto env = env::NewEnvManager(cfg, logger);
  auto manager = gateway::NewServiceStrategyManager(
      cfg, props, logger, env, std::make_shared<gateway::testing::NoSettings>());
  // Folds the three outcomes into one string: the error text, "none" for a result without a user,
  // or the first name. The error is checked first because *u may only be read on success.
  auto served = [&]() -> std::string {
    auto u = manager->Strategy().GetUserByID("u1");
    if (!u) return "error: " + u.error().Text();
    return *u ? (*u)->FirstName : "none";
  };
  // Has to run before NewService, which changes this same manager for good.
  EXPECT_EQ(served(), "error: " + std::string(gateway::kProvidersNotSet));

  auto rec = std::make_shared<::tavix::testing::Recorder>(cfg);
  auto directory_import = std::make_shared<::tavix::testing::FakeDirectoryImportService>(rec);
  auto shadow = std::make_shared<NotShadow>();
  auto services = NewService(nullptr, nullptr, nullptr, directory_import, manager, nullptr,
                             nullptr, nullptr, nullptr, shadow);
  EXPECT_EQ(services->DirectoryImportService, directory_import);
  EXPECT_EQ(services->ShadowService, shadow);
  EXPECT_EQ(services->StrategyManager, manager);
  // Same lambda, same manager: NewService alone turns the error into the name given to u1.
  EXPECT_EQ(served(), "Local");
}

}  // namespace
}  // namespace tavix::system
