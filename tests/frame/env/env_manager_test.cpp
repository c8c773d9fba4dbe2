/*
 * Checks how the environment name follows from the "vqs.enable" setting and how long the answer is
 * remembered. The fake settings count their reads, which shows whether an answer came from the
 * cache or from the store, and the fake clock decides when the cached answer is too old.
 */
#include "frame/env/env_manager.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"

namespace tavix::env {
namespace TAVIX_TEST_UNIT {

struct EnvFixture {
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<tavix::testing::FakeClock> clock = std::make_shared<tavix::testing::FakeClock>();
  std::shared_ptr<tavix::testing::CaptureLogger> logger =
      std::make_shared<tavix::testing::CaptureLogger>("Default");
  // Must stay after cfg, logger and clock, since it is built from them.
  std::shared_ptr<EnvManager> env = NewEnvManager(cfg, logger, clock);
  Context ctx = Context::Background();
};

TEST(EnvManager, AbsentMeansQrvAndTheAnswerIsCachedTenMinutes) {
  EnvFixture f;
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_FALSE(*f.env->IsVQSEnabled(f.ctx));
  EXPECT_TRUE(*f.env->IsQRVEnabled(f.ctx));
  // The three questions share one cached answer, so they cost a single read.
  EXPECT_EQ(f.cfg->reads, 1);
  ASSERT_TRUE(f.cfg->Set("vqs.enable", "true"));  // changed behind the manager's back
  f.clock->Advance(std::chrono::minutes(9));
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_EQ(f.cfg->reads, 1);
  // Nine minutes plus one: at exactly ten minutes the answer already counts as old and is read
  // again.
  f.clock->Advance(std::chrono::minutes(1));
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "vqs");
  EXPECT_EQ(f.cfg->reads, 2);
  ASSERT_TRUE(f.cfg->Set("vqs.enable", "false"));
  f.env->InvalidateCache();
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_EQ(f.cfg->reads, 3);
}

TEST(EnvManager, SetVqsEnvWritesThenCaches) {
  EnvFixture f;
  ASSERT_TRUE(f.env->SetVqsEnv(true));
  EXPECT_TRUE(*f.env->IsVQSEnabled(f.ctx));
  // The write itself filled the cache, so no read was needed.
  EXPECT_EQ(f.cfg->reads, 0);
  EXPECT_EQ(f.cfg->Values()["vqs.enable"], "true");
  // A failed write leaves the cached answer as it was.
  f.cfg->fail = true;
  EXPECT_FALSE(f.env->SetVqsEnv(false));
  EXPECT_TRUE(*f.env->IsVQSEnabled(f.ctx));
}

TEST(EnvManager, ReadFailureIsWrappedAndRetried) {
  EnvFixture f;
  f.cfg->fail = true;
  auto r = f.env->IsVQSEnabled(f.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to determine VQS status: connection refused");
  EXPECT_TRUE(f.logger->Has("[EnvManager] Failed to get VQS config: connection refused"));
  f.cfg->fail = false;
  EXPECT_FALSE(*f.env->IsVQSEnabled(f.ctx));
  // The failed read counts as the first. Its result was not cached, so the next call went back to
  // the store without any wait.
  EXPECT_EQ(f.cfg->reads, 2);
}

}  // namespace
}  // namespace tavix::env
