// The whole service as the wiring builds it: the real binary against a real
// database and the substitute user platform on its unix socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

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

// The number of occurrences of `needle` in `text`.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string ReadLog(const RunningService& service, const std::string& name) {
  std::ifstream in(service.dir() / "log" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// While the platform is away every administrator call says so, naming the
// socket; the outage is logged once at error level, not once per request,
// and the calls work again as soon as the platform is back.
TEST_F(ServiceWiring, AnAbsentPlatformIsNamedInEveryAnswerAndLoggedOnce) {
  RunningService service(Options(false));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  for (int i = 0; i < 3; ++i) {
    auto a = Call(service, "GET", "/api/v1/admin/ldap/config/base");
    EXPECT_EQ(a.value("codeS", ""), "CODE_DIRECTORY_ERROR") << last_.body;
    EXPECT_TRUE(
        a.value("msg", "").starts_with("user platform unreachable: socket " + socket_ + ": "))
        << last_.body;
  }
  ASSERT_TRUE(service.process().WaitForOutput("user platform unreachable"));
  // One line, at error level, in the log file (written behind the standard
  // output).
  const std::string line = "\"level\":\"error\",\"message\":\"[platform_client.cpp";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count(ReadLog(service, "all.log"), "user platform unreachable: socket") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string all = ReadLog(service, "all.log");
  EXPECT_EQ(Count(all, "user platform unreachable: socket"), 1u) << all;
  EXPECT_EQ(Count(all, line), 1u) << all;
  EXPECT_EQ(service.process().output().find("Panic: "), std::string::npos)
      << service.process().output();

  platform_.ListenUnix(socket_);
  auto back = Call(service, "GET", "/api/v1/admin/ldap/config/base");
  EXPECT_EQ(back.value("codeS", ""), "CODE_DIRECTORY_NOT_REGISTERED") << last_.body;
  EXPECT_TRUE(service.process().WaitForOutput("user platform reachable again"))
      << service.process().output();
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
