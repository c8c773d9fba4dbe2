// The whole service as the wiring builds it: the real binary against a real
// database and the substitute user platform on its unix socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/running_service.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::app {
namespace {

using tavix::testing::Curl;
using tavix::testing::RunningService;
using tavix::testing::SubstituteUserPlatform;

// Points the service's properties at the platform socket.
void UsePlatformSocket(const std::filesystem::path& props_file, const std::string& socket) {
  std::stringstream text;
  text << std::ifstream(props_file).rdbuf();
  std::string s = text.str();
  const std::string section = "path:\n";
  auto at = s.find(section);
  ASSERT_NE(at, std::string::npos);
  s.insert(at + section.size(), "  qrv_go:\n    jsonrpc_sock: " + socket + "\n");
  std::ofstream(props_file, std::ios::trunc) << s;
}

bool Called(const SubstituteUserPlatform& platform, const std::string& method) {
  for (const auto& call : platform.Calls()) {
    if (call.method == method) return true;
  }
  return false;
}

class ServiceWiring : public ::testing::Test {
 protected:
  RunningService::Options Options(bool platform_up) {
    socket_ = (sock_dir_.path() / "platform.sock").string();
    platform_.AddUser({{"unique_id", "admin"},
                       {"email", "admin@example.test"},
                       {"scopes", {"view:directory:ldap-config", "edit:directory:ldap-config"}}});
    if (platform_up) platform_.ListenUnix(socket_);
    RunningService::Options options;
    options.before_start = [this](const std::filesystem::path& props) {
      UsePlatformSocket(props, socket_);
    };
    return options;
  }

  tavix::testing::TempDir sock_dir_{"wiring"};
  std::string socket_;
  SubstituteUserPlatform platform_;
};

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

  const auto stop_started = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(40)), 0) << service.process().output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(40));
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
