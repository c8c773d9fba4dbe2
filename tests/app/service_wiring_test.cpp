// The whole service as the wiring builds it: the real binary against a real
// database and the substitute user platform on its unix socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "service_fixture.h"

namespace tavix::app {
namespace {

using testing::Called;
using testing::Curl;
using testing::RunningService;

using ServiceWiring = testing::ServiceTest;

TEST_F(ServiceWiring, StartsWithEveryComponentServesAndStopsCleanly) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  EXPECT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();
  // The import service asks for a token while it is built.
  EXPECT_TRUE(Called(platform_, "token_getAccessToken")) << service.process().output();
  EXPECT_EQ(service.process().output().find("Failed to execute strategy for token"),
            std::string::npos);

  // The controllers sit in their slots: a directory operation answers
  // through the whole chain, the caller's scopes read from the platform.
  auto base = Curl(service.Url("/api/v1/admin/ldap/config/base"), {"-H", "X-Userid: admin"});
  EXPECT_EQ(base.status, 200) << base.body;
  EXPECT_NE(base.body.find("CODE_DIRECTORY_NOT_REGISTERED"), std::string::npos) << base.body;

  StopCleanly(service);
}

TEST_F(ServiceWiring, AnUnreachablePlatformOnlyLogsTheTokenFailure) {
  RunningService service(Options(false));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  EXPECT_TRUE(service.process().WaitForOutput("Failed to execute strategy for token"))
      << service.process().output();
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(40)), 0) << service.process().output();
}

}  // namespace
}  // namespace tavix::app
