#include "frame/env/env_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "data/db/db_test_env.h"

namespace tavix::env {
namespace {

// Local settings in memory that count the reads of "vqs.enable".
class FakeConfigs : public cfgs::LocalConfigs {
 public:
  Status DeleteConfig(std::string_view k) override {
    values.erase(std::string(k));
    return Ok();
  }
  Status DumpTo(std::ostream&) override { return Ok(); }
  bool Exits(std::string_view k) override { return values.contains(std::string(k)); }
  std::string Get(std::string_view k) override { return values[std::string(k)]; }
  Result<std::optional<bool>> GetBool(cfgs::BoolConfigKey k) override {
    ++reads;
    if (fail) return Fail("connection refused");
    auto it = values.find(std::string(k.Text()));
    if (it == values.end()) return std::optional<bool>();
    return std::optional<bool>(it->second == "true");
  }
  Result<bool> GetDefBool(cfgs::BoolConfigKey k, bool d) override {
    auto v = GetBool(k);
    if (!v) return Fail(v.error());
    return v->value_or(d);
  }
  Result<int> GetDefInt(cfgs::IntConfigKey, int d) override { return d; }
  Result<int64_t> GetDefInt64(cfgs::Int64ConfigKey, int64_t d) override { return d; }
  Result<std::string> GetDefString(cfgs::StringConfigKey, std::string d) override { return d; }
  Result<std::optional<int>> GetInt(cfgs::IntConfigKey) override { return std::optional<int>(); }
  Result<std::optional<int64_t>> GetInt64(cfgs::Int64ConfigKey) override {
    return std::optional<int64_t>();
  }
  Result<std::optional<std::string>> GetJsonText(cfgs::JsonConfigKey) override {
    return std::optional<std::string>();
  }
  Result<std::optional<std::string>> GetString(cfgs::StringConfigKey) override {
    return std::optional<std::string>();
  }
  Status Set(std::string_view k, std::string_view v) override {
    if (fail) return Fail("connection refused");
    values[std::string(k)] = std::string(v);
    return Ok();
  }
  Status SetBool(cfgs::BoolConfigKey k, bool v) override {
    return Set(k.Text(), v ? "true" : "false");
  }
  Status SetInt(cfgs::IntConfigKey, int) override { return Ok(); }
  Status SetInt64(cfgs::Int64ConfigKey, int64_t) override { return Ok(); }
  Status SetJsonText(cfgs::JsonConfigKey, std::optional<std::string_view>) override { return Ok(); }
  Status SetString(cfgs::StringConfigKey, std::string_view) override { return Ok(); }

  std::map<std::string, std::string> values;
  int reads = 0;
  bool fail = false;
};

struct EnvFixture {
  std::shared_ptr<FakeConfigs> cfg = std::make_shared<FakeConfigs>();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<db::testing::CaptureLogger> logger =
      std::make_shared<db::testing::CaptureLogger>("Default");
  std::shared_ptr<EnvManager> env = NewEnvManager(cfg, logger, [this] { return now; });
  Context ctx = Context::Background();
};

TEST(EnvManager, AbsentMeansQrvAndTheAnswerIsCachedTenMinutes) {
  EnvFixture f;
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_FALSE(*f.env->IsVQSEnabled(f.ctx));
  EXPECT_TRUE(*f.env->IsQRVEnabled(f.ctx));
  EXPECT_EQ(f.cfg->reads, 1);
  f.cfg->values["vqs.enable"] = "true";  // changed behind the manager's back
  f.now += std::chrono::minutes(9);
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_EQ(f.cfg->reads, 1);
  f.now += std::chrono::minutes(1);
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "vqs");
  EXPECT_EQ(f.cfg->reads, 2);
  f.cfg->values["vqs.enable"] = "false";
  f.env->InvalidateCache();
  EXPECT_EQ(*f.env->GetCurrentEnvironment(f.ctx), "qrv");
  EXPECT_EQ(f.cfg->reads, 3);
}

TEST(EnvManager, SetVqsEnvWritesThenCaches) {
  EnvFixture f;
  ASSERT_TRUE(f.env->SetVqsEnv(true));
  EXPECT_TRUE(*f.env->IsVQSEnabled(f.ctx));
  EXPECT_EQ(f.cfg->reads, 0);
  EXPECT_EQ(f.cfg->values["vqs.enable"], "true");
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
  EXPECT_EQ(f.cfg->reads, 2);
}

}  // namespace
}  // namespace tavix::env
