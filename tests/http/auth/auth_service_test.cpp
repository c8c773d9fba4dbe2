// A user's scopes through the strategy manager against the substitute user
// platform on its unix socket: the list as the platform keeps it, an empty
// list for no scopes or no user, and a platform failure as a coded error.
#include "http/auth/auth_service.h"

#include <gtest/gtest.h>

#include "gateway/strategy/strategy_doubles.h"
#include "http/auth/auth_controller.h"
#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::auth {
namespace TAVIX_TEST_UNIT {

using Scopes = std::vector<std::string>;

// Builds the chain below the auth service: a manager with its providers set and a platform on a
// unix socket. Users and hooks are left to each test.
struct World {
  World() {
    platform.ListenUnix(socket);
    // The socket path is how the manager finds the platform. cfg is left as it is, which selects
    // the strategy that uses this socket.
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    auto env = env::NewEnvManager(cfg, logger);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    // Needed before any fetch, as the manager answers with an error while it has no providers.
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
  }

  // Declared first because socket is derived from it, and so destroyed last, after the platform
  // that listens on a path inside it.
  tavix::testing::TempDir dir{"auth"};
  std::string socket = (dir.path() / "qrv.sock").string();
  tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<tavix::testing::CaptureLogger> logger =
      std::make_shared<tavix::testing::CaptureLogger>();
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
};

TEST(FetchUserScopes, TheUsersListAsThePlatformKeepsIt) {
  World w;
  // Two scopes in a fixed order; the vectors are compared element by element, so the order must
  // survive the trip.
  w.platform.AddUser({{"unique_id", "admin"},
                      {"scopes", {"view:directory:ldap-config", "edit:directory:ldap-import"}}});
  // Three ways to have no scopes: an empty array, a null and no field at all. All three must give
  // an empty list, not an error.
  w.platform.AddUser({{"unique_id", "none"}, {"scopes", nlohmann::json::array()}});
  w.platform.AddUser({{"unique_id", "null"}, {"scopes", nullptr}});
  w.platform.AddUser({{"unique_id", "absent"}});
  AuthController controller(NewAuthService(w.logger, w.manager));
  struct Case {
    std::string user_id;
    Scopes want;
  };
  // The order matters beyond this loop: the recorded calls are later matched to the cases by
  // index.
  const std::vector<Case> cases = {
      {"admin", {"view:directory:ldap-config", "edit:directory:ldap-import"}},
      {"none", {}},
      {"null", {}},
      {"absent", {}},
      {"nobody", {}},  // the platform answers no record
  };
  for (const auto& c : cases) {
    auto scopes = controller.FetchUserScopes(c.user_id);
    // Stops at the first failure, since reading *scopes below needs a value. The error text is
    // evaluated only when the check fails.
    ASSERT_TRUE(scopes.has_value()) << c.user_id << ": " << scopes.error().Text();
    EXPECT_EQ(*scopes, c.want) << c.user_id;
  }
  // Nothing is kept: each call asked the platform for that user.
  auto calls = w.platform.Calls();
  // Equal sizes make it valid to index both lists with the same i. A cached or repeated look-up
  // would change the count.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "user_getUserInfoByUniqueId");
    // The parameters are a JSON array with the id alone, so "admin" is sent as ["admin"].
    EXPECT_EQ(calls[i].params, "[\"" + cases[i].user_id + "\"]");
  }
}

TEST(FetchUserScopes, PlatformFailureIsADirectoryError) {
  World w;
  w.platform.AddUser({{"unique_id", "admin"}, {"scopes", {"view:directory:ldap-config"}}});
  // The hook answers once with an error and is then used up, so the second fetch reaches the
  // stored user.
  w.platform.AddHook("user_getUserInfoByUniqueId",
                     {.kind = tavix::testing::PlatformHook::Kind::kError,
                      .code = -32000,
                      .message = "user store unavailable",
                      .times = 1});
  AuthController controller(NewAuthService(w.logger, w.manager));
  auto failed = controller.FetchUserScopes("admin");
  ASSERT_FALSE(failed.has_value());
  // The caller sees the code kCodeError, while the platform's own message stays readable in the
  // text.
  EXPECT_TRUE(errs::IsCode(failed.error(), errs::kCodeError)) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("user store unavailable"), std::string::npos);
  auto again = controller.FetchUserScopes("admin");  // the failure is not kept either
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Scopes{"view:directory:ldap-config"});
}

}  // namespace
}  // namespace tavix::auth
