// The request-signature check in the service binary, with curl: without a
// key set the cloud-side console refuses the operations the cloud calls, the
// local one lets them through to the operation.
#include <gtest/gtest.h>

#include <string>

#include "support/running_service.h"
#include "support/seed_setting.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using tavix::testing::Curl;
using tavix::testing::HttpAnswer;
using tavix::testing::RunningService;
using tavix::testing::SeedLocalSetting;

constexpr const char* kIdps = "/api/v1/idp/sso/identity_providers";
// The operation's own answer: no identity provider is configured.
constexpr const char* kReached = R"({"code":0,"codeS":"CODE_DIRECTORY_NOT_REGISTERED","msg":""})";

TEST(CloudSigBinary, CloudSideWithoutKeysRefusesTheMarkedOperations) {
  RunningService::Options options;
  // Not a test console: "IS_LOCAL" counts for nothing.
  options.env["IS_LOCAL"] = "true";
  options.before_start = [](const std::filesystem::path& props) {
    SeedLocalSetting(props, "vqs.enable", "true");
  };
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  HttpAnswer refused = Curl(service.Url(kIdps), {"-H", "Signature-Input: sig1=();keyid=\"k1\""});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(
      refused.body,
      R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"request signature keys not loaded"})");
  // An operation the cloud does not call is not checked.
  HttpAnswer other = Curl(service.Url("/api/v1/idp/identity_provider"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.find("request signature keys not loaded"), std::string::npos) << other.body;
}

TEST(CloudSigBinary, LocalSideWithoutKeysPasses) {
  RunningService service;
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  HttpAnswer a = Curl(service.Url(kIdps));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kReached);
}

TEST(CloudSigBinary, LocalConsoleOnATestConsoleSkipsTheCheck) {
  RunningService::Options options;
  options.env["IS_LOCAL"] = "true";
  options.extra_props = "test:\n  enable: true\n";
  options.before_start = [](const std::filesystem::path& props) {
    SeedLocalSetting(props, "vqs.enable", "true");
  };
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  EXPECT_EQ(Curl(service.Url(kIdps)).body, kReached);
}

}  // namespace
}  // namespace tavix::http
