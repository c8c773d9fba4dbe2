// The caller's address and the per-address limit step on real connections:
// the loopback server hands the peer's address to the chain, a listed proxy
// is believed about "X-Forwarded-For" and any other peer is keyed by itself.
#include "http/idp_request_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "http/api_group.h"
#include "http/server.h"
#include "lib/log/logger.h"
#include "support/fake_clock.h"
#include "support/running_service.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using tavix::testing::Curl;

std::unique_ptr<Server> Serve(api::Handler root) {
  auto server = NewServer(std::move(root), ServerOptions{}, log::CreateDebugLogger("HttpServer"));
  EXPECT_TRUE(server->Run(Context::Background()).has_value());
  return server;
}

std::string Url(const Server& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

TEST(ClientIP, FromTheConnectionAndTheTrustedProxy) {
  const std::vector<std::string> trusted = {"127.0.0.1"};
  auto server =
      Serve([&](api::Request& r, api::ResponseWriter& w) { w.Write(ClientIP(r, trusted)); });
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"listed peer, two entries", {"-H", "X-Forwarded-For: a, b"}, "b"},
      {"listed peer, blanks around", {"-H", "X-Forwarded-For:  b "}, "b"},
      {"listed peer, blanks after the comma", {"-H", "X-Forwarded-For: a,   b  "}, "b"},
      {"listed peer, two fields", {"-H", "X-Forwarded-For: a", "-H", "X-Forwarded-For: c, b"}, "b"},
      {"listed peer, no header", {}, ""},
      {"other peer with a header",
       {"--interface", "127.0.0.2", "-H", "X-Forwarded-For: a, b"},
       "127.0.0.2"},
      {"other peer, no header", {"--interface", "127.0.0.2"}, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    auto a = Curl(Url(*server, "/x"), c.curl);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  ASSERT_TRUE(server->Shutdown(Context::Background()).has_value());
}

TEST(IDPRequestLimiterStep, RefusesWith429UnderApiV1Only) {
  auto clock = std::make_shared<tavix::testing::FakeClock>();
  auto limiter = std::make_shared<guard::IDPRequestLimiter>(
      std::make_shared<guard::IPRateLimiter>(1, seconds(60), clock),
      std::make_shared<guard::IPRateLimiter>(1, seconds(60), clock));
  std::atomic<int> reached = 0;
  auto server = Serve(WithApiV1Group({IDPRequestLimiter(limiter, {"127.0.0.1"})},
                                     [&](api::Request&, api::ResponseWriter& w) {
                                       ++reached;
                                       w.Write("api");
                                     }));
  const std::vector<std::string> other = {"--interface", "127.0.0.2"};
  auto sso = [&](std::vector<std::string> args) {
    return Curl(Url(*server, "/api/v1/idp/sso/acs"), args);
  };

  auto first = sso({"--interface", "127.0.0.2", "-H", "X-Forwarded-For: 198.51.100.1"});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "api");
  // The same peer under another forwarded address is the same caller.
  auto second = sso({"--interface", "127.0.0.2", "-H", "X-Forwarded-For: 198.51.100.2"});
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(reached.load(), 1);  // the refused request went no further

  // Behind the listed proxy the forwarded address counts, and no header is never limited.
  EXPECT_EQ(sso({"-H", "X-Forwarded-For: 198.51.100.1"}).status, 200);
  EXPECT_EQ(sso({"-H", "X-Forwarded-For: 203.0.113.9, 198.51.100.1"}).status, 429);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sso({}).status, 200);

  // The SCIM paths have a count of their own; other paths are not limited.
  EXPECT_EQ(Curl(Url(*server, "/api/v1/idp/scim/v2/Users"), other).status, 200);
  EXPECT_EQ(Curl(Url(*server, "/api/v1/idp/scim/v2/Groups"), other).status, 429);
  EXPECT_EQ(Curl(Url(*server, "/api/v1/system/status"), other).status, 200);
  // Outside "/api/v1/" the group's steps do not run.
  EXPECT_EQ(Curl(Url(*server, "/ipc/api/v1/idp/sso/acs"), other).status, 200);

  // Once the admitted request is a window old the caller is admitted again.
  clock->Advance(seconds(60));
  EXPECT_EQ(sso(other).status, 200);
  ASSERT_TRUE(server->Shutdown(Context::Background()).has_value());
}

}  // namespace
}  // namespace tavix::http
