// The key refresh through the strategy manager against the substitute
// cloud-side user service over HTTP, on the fake clock.
#include "http/cloud_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_doubles.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/strings/base64.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/test_signer.h"
#include "support/user_platform.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;

// The service's own source, with the fake time of each call noted.
class RecordingSource : public HubInfoSource {
 public:
  RecordingSource(std::shared_ptr<HubInfoSource> inner, std::shared_ptr<testing::FakeClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  bool Ready() const override { return inner_->Ready(); }
  Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      times_.push_back(clock_->Steady());
    }
    return inner_->SystemGetHubInfo(ctx);
  }
  std::vector<clock::SteadyTime> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::shared_ptr<HubInfoSource> inner_;
  std::shared_ptr<testing::FakeClock> clock_;
  mutable std::mutex mu_;
  std::vector<clock::SteadyTime> times_;  // guarded by mu_
};

std::string KeySet(const std::string& kid) {
  return nlohmann::json({{"keys", {testing::TestJwk(kid)}}}).dump();
}

class CloudServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.ListenHttp();
    auto props = std::make_shared<props::AppPropsImpl>();
    props->Set("vqs.api", platform_.HttpBaseUrl());
    auto cfg = std::make_shared<testing::FakeLocalConfigs>();
    ASSERT_TRUE(cfg->Set("vqs.enable", "true"));
    manager_ =
        gateway::NewServiceStrategyManager(cfg, props, logger_, env::NewEnvManager(cfg, logger_),
                                           std::make_shared<gateway::testing::NoSettings>());
    source_ = std::make_shared<RecordingSource>(NewStrategyHubInfo(manager_), clock_);
  }
  void Provide() {
    manager_->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                           std::make_shared<gateway::testing::FakeShadow>());
  }

  void Start() {
    service_ = NewCloudService(logger_, source_, keys_, CloudServiceOptions{.clock = clock_});
  }
  // Waits for the `n`th call and for the loop to go back to sleep.
  void AwaitCall(size_t n) {
    ASSERT_TRUE(platform_.WaitForCalls(n));
    clock_->AwaitWaiters(1);
    ASSERT_EQ(source_->Times().size(), n);
  }
  // Moves the time on by `d` in two steps; the next call must come at `d`
  // exactly, not before.
  void ExpectNextCallAfter(clock::Duration d) {
    size_t n = source_->Times().size();
    clock_->Advance(d - seconds(1));
    EXPECT_FALSE(platform_.WaitForCalls(n + 1, std::chrono::milliseconds(30))) << "early call";
    clock_->Advance(seconds(1));
    AwaitCall(n + 1);
    auto times = source_->Times();
    EXPECT_EQ(times[n] - times[n - 1], d) << "call " << n + 1;
  }
  void SetJwks(std::optional<std::string> text) {
    platform_.EditHubInfo([&](nlohmann::json& hub) {
      if (text) {
        hub["sig_jwks"] = strings::Base64Encode(*text);
      } else {
        hub.erase("sig_jwks");
      }
    });
  }
  std::string Warnings() const {
    std::string out;
    for (const auto& l : logger_->Lines()) {
      if (l.rfind("warning", 0) == 0) out += l + "\n";
    }
    return out;
  }

  testing::SubstituteUserPlatform platform_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<gateway::ServiceStrategyManager> manager_;
  std::shared_ptr<RecordingSource> source_;
  std::shared_ptr<RequestSigKeys> keys_ = std::make_shared<RequestSigKeys>();
  std::unique_ptr<CloudService> service_;
};

TEST_F(CloudServiceTest, LoadsTheSetAndKeepsItWhenAbsentOrUnparsable) {
  SetJwks(KeySet("k1"));
  Provide();
  Start();
  AwaitCall(1);
  auto loaded = keys_->Current();
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->Find("k1"), nullptr);

  // No key set in the answer, absent or null: the set stays.
  SetJwks(std::nullopt);
  ExpectNextCallAfter(seconds(3600));
  platform_.EditHubInfo([](nlohmann::json& hub) { hub["sig_jwks"] = nullptr; });
  ExpectNextCallAfter(seconds(3600));
  EXPECT_EQ(keys_->Current(), loaded);
  EXPECT_EQ(Warnings(), "");

  // An unparsable one: the set stays and the refresh says why.
  SetJwks("{\"keys\": 5}");
  ExpectNextCallAfter(seconds(3600));
  EXPECT_EQ(keys_->Current(), loaded);
  EXPECT_NE(
      Warnings().find("Failed to init request sig: parsing JWKS: key set has no \"keys\" list"),
      std::string::npos)
      << Warnings();

  // The failed refresh waited the hour too; the next set replaces the old one.
  SetJwks(KeySet("k2"));
  ExpectNextCallAfter(seconds(3600));
  EXPECT_EQ(keys_->Current()->Find("k1"), nullptr);
  EXPECT_NE(keys_->Current()->Find("k2"), nullptr);
}

TEST_F(CloudServiceTest, WaitsForTheGatewayThenBacksOffUntilTheFirstSuccess) {
  SetJwks(KeySet("k1"));
  platform_.AddHook(
      "system_getHubInfo",
      {.kind = testing::PlatformHook::Kind::kError, .message = "hub down", .times = 7});
  Start();
  // No providers yet: the loop waits without calling.
  clock_->AwaitWaiters(1);
  clock_->Advance(seconds(5));
  EXPECT_FALSE(platform_.WaitForCalls(1, std::chrono::milliseconds(50)));
  // The loop sleeps in its readiness poll again; the next look finds the
  // providers.
  clock_->AwaitWaiters(1);
  Provide();
  clock_->Advance(seconds(1));
  AwaitCall(1);
  EXPECT_EQ(keys_->Current(), nullptr);

  for (int s : {10, 20, 40, 80, 160, 300, 300}) ExpectNextCallAfter(seconds(s));
  ASSERT_NE(keys_->Current(), nullptr);
  ExpectNextCallAfter(seconds(3600));
  EXPECT_NE(Warnings().find("Failed to init request sig: "), std::string::npos) << Warnings();
  EXPECT_NE(Warnings().find("hub down"), std::string::npos) << Warnings();
}

}  // namespace
}  // namespace tavix::http
