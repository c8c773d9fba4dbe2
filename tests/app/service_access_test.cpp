// Who may do what, through the running service on the local user platform:
// the system procedures relayed by the front proxy, the two unscoped
// operations that change what imports do, the safeguard's values, an end
// user's delegated log-in with a crafted address, and the unmasking of the
// bind password on a cloud-side console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/ldap_seed.h"
#include "support/seed_setting.h"
#include "support/slapd_harness.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SeedUserPassword;
using ::tavix::testing::SlapdServer;
using testing::Curl;
using testing::RunningService;

// Compared byte for byte with the whole response body, so the key order and spacing matter as much
// as the text.
constexpr const char* kFromOutside =
    R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"not allowed from outside"})";

// Started on first use and shared by the tests of this process. The server is held by a plain
// pointer that is not deleted, so a test that altered the directory would change it for the tests
// after it.
SlapdServer& Slapd() {
  static SlapdServer* server = [] {
    auto seed = ::tavix::testing::MakeSeedLdif({.users = 4, .groups = 1});
    return new SlapdServer({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  }();
  return *server;
}

class ServiceAccess : public testing::ServiceTest {
 protected:
  // Needs `Options()` to have run, because the setup request is sent as the administrator that it
  // adds. The assertions leave only this helper: after a failure here the calling test still goes
  // on.
  void StartWithDirectory(RunningService& service) {
    ASSERT_TRUE(service.WaitReady()) << service.process().output();
    json setup = Call(service, "POST", "/api/v1/admin/ldap/setup",
                      {{"ldap_impl", "ldap"},
                       {"host", Slapd().host()},
                       {"port", Slapd().port()},
                       {"bind_dn", SlapdServer::kAdminDn},
                       {"bind_password", SlapdServer::kAdminPassword},
                       {"root_dn", SlapdServer::kBase}});
    // Code 1 is success. The default of -1 makes an object without a `code` fail the comparison
    // instead of passing for an answer.
    ASSERT_EQ(setup.value("code", -1), 1) << last_.body;
  }

  // A JSON request relayed by the front proxy for a console user holding no
  // scope.
  json Relayed(RunningService& service, const std::string& method, const std::string& path,
               const json& body = nullptr) {
    // Besides the user, the `X-Forwarded-For` header is what sets this request apart from one sent
    // by `Call`.
    std::vector<std::string> args = {
        "-X", method, "-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: nobody"};
    // A null body means neither a content type nor data is sent; an empty object would still be
    // sent as `{}`.
    if (!body.is_null()) {
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    last_ = Curl(service.Url(path), args);
    return json::parse(last_.body, nullptr, false);
  }

  // The base configuration answers with code 1 while a directory is set up. The request overwrites
  // `last_`, so checks on an earlier answer must come before it.
  bool Registered(RunningService& service) {
    return Call(service, "GET", "/api/v1/admin/ldap/config/base").value("code", -1) == 1;
  }
};

TEST_F(ServiceAccess, RelayedSystemChangesAreRefusedLocalCallsStillWork) {
  // Known to the platform but with an empty scope list, so the refusals below concern a recognised
  // user and not a stranger.
  platform_.AddUser(
      {{"unique_id", "nobody"}, {"email", "nobody@example.test"}, {"scopes", json::array()}});
  RunningService service(Options(true));
  StartWithDirectory(service);

  // Relayed for a caller without scopes: refused, nothing changes.
  Relayed(service, "POST", "/api/v1/admin/system/deactivate");
  EXPECT_EQ(last_.status, 403);
  EXPECT_EQ(last_.body, kFromOutside);
  Relayed(service, "POST", "/api/v1/system/directory/init",
          {{"directory_type", "ldap"}, {"organization_id", ""}});
  EXPECT_EQ(last_.status, 403);
  EXPECT_EQ(last_.body, kFromOutside);
  EXPECT_TRUE(Registered(service)) << last_.body;

  // The attempted values, status 0 and threshold 1, are valid ones that the safeguard test saves
  // as administrator. Only the missing scope can explain the refusal, and the snapshot shows that
  // nothing was stored.
  const json before = Call(service, "GET", "/api/v1/admin/safeguard")["data"];
  json a = Relayed(service, "POST", "/api/v1/admin/safeguard", {{"status", 0}, {"threshold", 1}});
  EXPECT_EQ(a.value("msg", ""), "missing scope: edit:directory:ldap-import-setting") << last_.body;
  EXPECT_EQ(Call(service, "GET", "/api/v1/admin/safeguard")["data"], before) << last_.body;
  // Although a GET, this operation asks for an edit scope.
  a = Relayed(service, "GET", "/api/v1/admin/test/auto-import?source=4");
  EXPECT_EQ(a.value("msg", ""), "missing scope: edit:directory:ldap-import") << last_.body;
  // Reads stay open through the proxy.
  EXPECT_EQ(Relayed(service, "GET", "/api/v1/admin/system/status").value("code", -1), 1)
      << last_.body;

  // The same change made by a local component, without the proxy, works.
  last_ = Curl(service.Url("/api/v1/admin/system/deactivate"), {"-X", "POST"});
  EXPECT_EQ(json::parse(last_.body, nullptr, false).value("code", -1), 1) << last_.body;
  // Comes last because the deactivation removes the registration that the earlier checks rely on.
  EXPECT_FALSE(Registered(service)) << last_.body;
  StopCleanly(service);
}

TEST_F(ServiceAccess, DelegatedLogInRefusesAnAddressWithANul) {
  RunningService service(Options(true));
  StartWithDirectory(service);
  json saved =
      Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings", {{"delegate_auth", 1}});
  ASSERT_EQ(saved.value("code", -1), 1) << last_.body;

  auto login = [&](const std::string& username, const std::string& password) {
    return Call(service, "POST", "/api/v1/user/ldap/delegate",
                {{"username", username}, {"password", password}});
  };
  // The unaltered pair must log in first; otherwise the refusals below could come from a broken
  // setup instead of the added bytes.
  EXPECT_EQ(login(SeedUserMail(1), SeedUserPassword(1)).value("code", -1), 1) << last_.body;
  // The explicit length of 5 keeps the NUL and the four letters. Without it the literal would
  // count as empty and both cases would be the valid log-in. A reader that stopped at the NUL
  // would likewise see correct credentials.
  for (const auto& [username, password] : std::vector<std::pair<std::string, std::string>>{
           {SeedUserMail(1) + std::string("\0junk", 5), SeedUserPassword(1)},
           {SeedUserMail(1), SeedUserPassword(1) + std::string("\0junk", 5)}}) {
    json a = login(username, password);
    EXPECT_EQ(a.value("codeS", ""), "CODE_DIRECTORY_INVALID_CREDENTIALS") << last_.body;
    EXPECT_FALSE(a.contains("data") && a["data"].is_object()) << last_.body;
  }
  StopCleanly(service);
}

TEST_F(ServiceAccess, SafeguardValuesOutsideTheirRangesAreRefused) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  // Differs from each refused body in at least one value, so a partly applied request shows up:
  // storing only the 0.2 of the status 7 case would no longer match 0.3.
  const json saved = {{"status", 1}, {"threshold", 0.3}};
  ASSERT_EQ(Call(service, "POST", "/api/v1/admin/safeguard", saved).value("code", -1), 1)
      << last_.body;
  struct Case {
    json body;
    std::string msg;
  };
  // The fourth body breaks two rules, having no `status` and a threshold of 100; the expected
  // message shows that the missing status is reported first.
  const std::vector<Case> refused = {
      {{{"status", 1}, {"threshold", 20}}, "threshold must be above 0 and at most 1"},
      {{{"status", 1}, {"threshold", -1}}, "threshold must be above 0 and at most 1"},
      {{{"status", 7}, {"threshold", 0.2}}, "status must be 0 (off) or 1 (on)"},
      {{{"enable", 0}, {"threshold", 100}}, "status is required: 0 (off) or 1 (on)"},
      {{{"status", 0}}, "threshold is required: above 0 and at most 1"},
  };
  for (const auto& c : refused) {
    json a = Call(service, "POST", "/api/v1/admin/safeguard", c.body);
    EXPECT_EQ(a.value("codeS", ""), "CODE_DIRECTORY_PARAMS_INVALID") << c.body << last_.body;
    EXPECT_EQ(a.value("msg", ""), c.msg) << c.body;
    EXPECT_EQ(Call(service, "GET", "/api/v1/admin/safeguard")["data"], saved) << c.body;
  }
  // Covers the inclusive upper bound: a threshold of exactly 1 is accepted. It is sent even with
  // status 0, since leaving it out is refused above.
  json off = Call(service, "POST", "/api/v1/admin/safeguard", {{"status", 0}, {"threshold", 1}});
  EXPECT_EQ(off.value("code", -1), 1) << last_.body;
  EXPECT_EQ(Call(service, "GET", "/api/v1/admin/safeguard")["data"],
            json({{"status", 0}, {"threshold", 1}}));
  StopCleanly(service);
}

TEST_F(ServiceAccess, CloudSideConsoleUnmasksOnlyForTheEditScope) {
  RunningService::Options options = Options(true);
  // The platform now answers over HTTP as well as on its unix socket, and the listener is opened
  // before its address goes into the properties.
  platform_.ListenHttp();
  options.extra_props = "vqs:\n  api: " + platform_.HttpBaseUrl() + "\n";
  RunningService service(std::move(options));
  StartWithDirectory(service);
  // Each caller below sends this same request, so differences in the answers come from the caller
  // and the setting alone.
  const std::string unmasked = "/api/v1/admin/ldap/config/base?unmask=true";
  EXPECT_EQ(Call(service, "GET", unmasked)["data"].value("bind_password", ""),
            SlapdServer::kAdminPassword)
      << last_.body;
  StopCleanly(service);

  // On the cloud-side platform callers are checked as on a local console: no
  // caller, and one neither platform knows, read nothing; the administrator
  // the local platform knows unmasks, a viewer sees "***".
  platform_.AddUser({{"unique_id", "viewer"}, {"scopes", {"view:directory:ldap-config"}}});
  ::tavix::testing::SeedLocalSetting(service.props_file(), "vqs.enable", "true");
  // The setting is written while the service is stopped, and the new process starts with it. The
  // directory registered before the stop is still there to be read.
  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  // The first case sends no user header. In the second, "nobody" is unknown because this test,
  // unlike the first, does not add that user.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "X-Userid: nobody"}}) {
    last_ = Curl(service.Url(unmasked), args);
    EXPECT_EQ(
        last_.body,
        R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"missing scope: view:directory:ldap-config"})");
  }
  last_ = Curl(service.Url(unmasked), {"-H", "X-Userid: viewer"});
  // Asking to unmask without the edit scope is not an error: the viewer gets the configuration
  // with the password masked.
  EXPECT_EQ(json::parse(last_.body, nullptr, false)["data"].value("bind_password", ""), "***")
      << last_.body;
  // Shows that the stored password outlived the restart and that the mask above depended on the
  // viewer's scopes.
  EXPECT_EQ(Call(service, "GET", unmasked)["data"].value("bind_password", ""),
            SlapdServer::kAdminPassword)
      << last_.body;
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
