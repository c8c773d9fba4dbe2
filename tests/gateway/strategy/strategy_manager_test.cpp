/*
 * Drives one strategy manager with two substitute user platforms, one on a unix socket and one
 * over HTTP, and checks which of them answers a call. A call goes through the manager's proxy,
 * which needs the providers to be set, then the environment type, and only then reaches a
 * platform. The tests cover the wait for the providers, switching between types, first calls from
 * many threads, and the answers given when the type can't be read. Log lines and call counts show
 * how often a strategy was made and used.
 */
#include "gateway/strategy/strategy_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "frame/cfgs/config_keys.h"
#include "support/strategy_doubles.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::gateway {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeLocalConfigs;
using ::tavix::testing::SubstituteUserPlatform;

using testing::FakeDirectoryImport;
using testing::FakeShadow;
using testing::NoSettings;

size_t Count(const CaptureLogger& logger, std::string_view text) {
  auto lines = logger.Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A substitute on each transport, each knowing user "u1" by another name,
// so that an answer shows which one served it.
struct World {
  World() {
    local.AddUser({{"unique_id", "u1"}, {"first_name", "Local"}});
    cloud.AddUser({{"unique_id", "u1"}, {"first_name", "Cloud"}});
    local.ListenUnix(socket);
    cloud.ListenHttp();
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    props->Set("vqs.api", cloud.HttpBaseUrl());
    manager = NewServiceStrategyManager(cfg, props, logger, env, std::make_shared<NoSettings>());
  }
  // Kept out of the constructor so that a test can look at the manager before the providers are
  // set.
  void Provide() {
    manager->SetProviders(std::make_shared<FakeDirectoryImport>(), std::make_shared<FakeShadow>());
  }
  void UseVqs(bool on) {
    // A failed ASSERT leaves only this helper, so the test itself would run on with the cache
    // untouched.
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    // Without this the next call could still use the environment type read before the change.
    env->InvalidateCache();
  }
  std::string Served() {
    auto u = manager->Strategy().GetUserByID("u1");
    // The result has two layers: the outer one is false on a failure, the inner one when there is
    // no such user.
    if (!u) return "error: " + u.error().Text();
    return *u ? (*u)->FirstName : "none";
  }

  ::tavix::testing::TempDir dir{"strategy"};
  // Members are built in this order: socket needs dir, and env needs cfg and logger. Destruction
  // runs in reverse, so this manager pointer is released before the platforms and the directory
  // go.
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform local;
  SubstituteUserPlatform cloud;
  std::shared_ptr<FakeLocalConfigs> cfg = std::make_shared<FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<ServiceStrategyManager> manager;
};

TEST(StrategyManager, EveryResolutionFailsUntilProvidersAreSet) {
  World w;
  // "qrv" does not use the providers, and still waits for them.
  EXPECT_EQ(w.Served(), "error: " + std::string(kProvidersNotSet));
  // IsStrategy answers with a plain bool, so an unresolved strategy shows as false even for the
  // type that would be chosen.
  EXPECT_FALSE(w.manager->Strategy().IsStrategy("qrv"));
  EXPECT_TRUE(w.manager->ListRegisteredStrategies().empty());
  EXPECT_EQ(w.local.CallCount(), 0u);
  EXPECT_FALSE(w.manager->HasProviders());
  w.Provide();
  EXPECT_TRUE(w.manager->HasProviders());
  EXPECT_EQ(w.Served(), "Local");
  EXPECT_TRUE(w.manager->Strategy().IsStrategy("qrv"));
  // Only the type in use is made; vqs is not listed until a call needs it.
  EXPECT_EQ(w.manager->ListRegisteredStrategies(), std::vector<std::string>{"qrv"});
}

TEST(StrategyManager, TheEnvironmentTypeChoosesThePlatformOnEveryCall) {
  World w;
  w.Provide();
  w.UseVqs(true);
  EXPECT_EQ(w.Served(), "Cloud");
  EXPECT_TRUE(w.manager->Strategy().IsStrategy("vqs"));
  EXPECT_FALSE(w.manager->Strategy().IsStrategy("VQS"));
  EXPECT_EQ(w.manager->Strategy().GetMergedLocalGroupName("Sales"), "Sales-LOCAL");
  w.UseVqs(false);
  EXPECT_EQ(w.Served(), "Local");
  EXPECT_EQ(w.manager->Strategy().GetMergedLocalGroupName("Sales"), "Sales");
  w.UseVqs(true);
  EXPECT_EQ(w.Served(), "Cloud");
  w.UseVqs(false);
  EXPECT_EQ(w.Served(), "Local");

  // Each type was made once and kept with its client and connection.
  auto types = w.manager->ListRegisteredStrategies();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"qrv", "vqs"}));
  EXPECT_EQ(Count(*w.logger, "[StrategyManager] Registered vqs strategy"), 1u);
  EXPECT_EQ(Count(*w.logger, "[StrategyManager] Registered qrv strategy"), 1u);
  // One connection for two calls, with vqs calls between them, means that switching away did not
  // drop the qrv client.
  EXPECT_EQ(w.local.UnixConnectionsAccepted(), 1u);
  // Served() ran four times, Cloud and Local in turn, so each platform has two calls; the
  // IsStrategy and group name checks added none.
  EXPECT_EQ(w.local.CallCount(), 2u);
  EXPECT_EQ(w.cloud.CallCount(), 2u);
}

TEST(StrategyManager, ConcurrentFirstCallsMakeOneStrategy) {
  World w;
  w.Provide();
  constexpr int kCallers = 64;
  // Sized up front, so each thread writes its own element and needs no lock.
  std::vector<std::string> served(kCallers);
  // Holds the threads until the 64th arrives, so that their first resolutions overlap.
  std::latch go(kCallers);
  {
    // The jthreads join when this vector leaves the block, so every result is written before the
    // loop below reads it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        served[i] = w.Served();
      });
    }
  }
  for (const auto& s : served) EXPECT_EQ(s, "Local");
  EXPECT_EQ(Count(*w.logger, "[StrategyManager] Registered qrv strategy"), 1u);
  EXPECT_EQ(w.local.UnixConnectionsAccepted(), 1u);
  EXPECT_EQ(w.local.CallCount(), static_cast<size_t>(kCallers));
}

// Without an environment type nothing is called, and each operation answers
// in the form of its result.
TEST(StrategyManager, ProxyAnswersByResultTypeWhenTheTypeIsUnavailable) {
  World w;
  w.Provide();
  // Set before the first call, so no environment type has been read yet that could be reused.
  w.cfg->fail = true;
  const std::string want =
      "failed to get current environment: failed to determine VQS status: connection refused";
  StrategyProxy& p = w.manager->Strategy();
  const Context ctx = Context::Background();
  auto hub = p.SystemGetHubInfo(ctx);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().Text(), want);
  EXPECT_EQ(p.GetUserByID("u1").error().Text(), want);
  EXPECT_EQ(p.ListGroups(ctx).error().Text(), want);
  EXPECT_EQ(p.CheckImportPermission(ctx).error().Text(), want);
  EXPECT_EQ(p.NeedUpdateUserGroups({"a"}, {}).error().Text(), want);
  EXPECT_EQ(p.SaveImportGroup(ctx, {}).error().Text(), want);
  EXPECT_EQ(p.PublishLog(ctx, {}).error().Text(), want);
  // These results have no room for an error: the checks give false, the type is empty and the
  // group name comes back unchanged.
  EXPECT_FALSE(p.AllowUpdateUserGroups());
  EXPECT_FALSE(p.IsStrategy("qrv"));
  EXPECT_EQ(p.GetStrategyType(), "");
  EXPECT_EQ(p.GetMergedLocalGroupName("Sales"), "Sales");
  p.UpdateSsoTestSuccess(ctx);
  p.UserUpdateImportStats(ctx, {});
  EXPECT_EQ(w.local.CallCount() + w.cloud.CallCount(), 0u);
  EXPECT_TRUE(w.manager->ListRegisteredStrategies().empty());
  // The next call tries again.
  w.cfg->fail = false;
  EXPECT_EQ(w.Served(), "Local");
}

}  // namespace
}  // namespace tavix::gateway
