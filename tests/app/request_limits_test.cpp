// The per-address limits in the served request chain of the real binary: the
// caller behind the front proxy is refused with 429 after 500 sign-on
// requests within a minute, while SCIM paths and other callers count apart.
#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using tavix::testing::Curl;

// The statuses of `count` requests made over one connection.
std::vector<int> Statuses(const tavix::testing::RunningService& service, const std::string& path,
                          int count, const std::string& forwarded_for) {
  tavix::testing::TempDir out("limits");
  auto r = tavix::testing::RunCommand({"curl", "-s", "--path-as-is", "--max-time", "120", "-H",
                                       "X-Forwarded-For: " + forwarded_for, "-w", "%{http_code}\n",
                                       "-o", (out.path() / "#1").string(),
                                       service.Url(path + "[1-" + std::to_string(count) + "]")});
  std::vector<int> statuses;
  std::istringstream in(r.output);
  for (int status; in >> status;) statuses.push_back(status);
  return statuses;
}

TEST(RequestLimits, SignOnPathsRefusedAfter500) {
  tavix::testing::RunningService service;
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  auto statuses = Statuses(service, "/api/v1/idp/sso/n", 501, "203.0.113.5, 198.51.100.7");
  ASSERT_EQ(statuses.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_NE(statuses[i], 429) << i;
  EXPECT_EQ(statuses[500], 429);

  auto refused = Curl(service.Url("/api/v1/idp/sso/saml"), {"-H", "X-Forwarded-For: 198.51.100.7"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  EXPECT_NE(
      Curl(service.Url("/api/v1/idp/sso/saml"), {"-H", "X-Forwarded-For: 198.51.100.8"}).status,
      429);
  EXPECT_NE(Curl(service.Url("/api/v1/idp/scim/v2/Users"), {"-H", "X-Forwarded-For: 198.51.100.7"})
                .status,
            429);
  EXPECT_NE(Curl(service.Url("/api/v1/idp/sso/saml")).status, 429);  // the proxy's own calls
}

}  // namespace
}  // namespace tavix::app
