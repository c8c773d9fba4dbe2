// The identity provider through the running service on the cloud-side user
// platform: configured over HTTP, signing a user on with a SAML response the
// cloud relays with a signed request, and provisioning a user over SCIM with
// the stored token; the substitute user platform shows each change.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "lib/strings/base64.h"
#include "service_fixture.h"
#include "support/console_core.h"
#include "support/http_test_server.h"
#include "support/saml_documents.h"
#include "support/seed_setting.h"
#include "support/test_ca.h"
#include "support/test_signer.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::ConsoleCore;
using ::tavix::testing::HttpTestServer;
using ::tavix::testing::RecordedRequest;
using ::tavix::testing::SignedCurlHeaders;
using testing::Curl;
using testing::HttpAnswer;
using testing::RunningService;

constexpr const char* kScimToken = "scim-secret-1";
constexpr const char* kScimBase = "/api/v1/idp/scim/v2";
constexpr const char* kIdpPath = "/api/v1/idp/identity_provider";

json Parsed(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

class ServiceIdp : public testing::ServiceTest {
 protected:
  ServiceIdp() {
    console_.SetHandler([this](const RecordedRequest& r) {
      // A console group answer that cannot be read: the shadow check fails.
      if (group_info_unreadable_ && r.Path() == "/api/consoleGroups/self") {
        return ::tavix::testing::ScriptedResponse::Json(200, "{not json");
      }
      return core_.Answer(r);
    });
    // The cloud's request-signature key set, served with the hub information.
    platform_.EditHubInfo([](json& hub) {
      hub["sig_jwks"] =
          strings::Base64Encode(json({{"keys", {::tavix::testing::TestJwk("k1")}}}).dump());
    });
  }

  // The cloud-side platform over HTTP, the console core on its test server.
  RunningService::Options IdpOptions() {
    RunningService::Options options = Options(true);
    platform_.ListenHttp();
    options.extra_props =
        "zorvo:\n  api: " + console_.BaseUrl() + "\nvqs:\n  api: " + platform_.HttpBaseUrl() + "\n";
    auto point_at_platform = options.before_start;
    options.before_start = [point_at_platform](const std::filesystem::path& props) {
      point_at_platform(props);
      ::tavix::testing::SeedLocalSetting(props, "vqs.enable", "true");
    };
    return options;
  }

  std::string Authority(const RunningService& service) const {
    return "127.0.0.1:" + std::to_string(service.port());
  }

  // The key set loads from the hub information: from then on an unsigned
  // call of an operation the cloud signs is refused.
  static void WaitForSignatureKeys(RunningService& service) {
    bool keys_loaded = false;
    for (int i = 0; i < 100 && !keys_loaded; ++i) {
      HttpAnswer a = Curl(service.Url("/api/v1/idp/sso/identity_providers"));
      keys_loaded = a.body.find("CODE_DIRECTORY_U_UNAUTHORIZED") != std::string::npos;
      if (!keys_loaded) service.process().WaitForOutput("\x01", std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(keys_loaded) << service.process().output();
  }

  // Waits for the cloud's key set, then adds the identity provider from its
  // metadata, with a console certificate for its domain and the SCIM token.
  void AddIdentityProvider(RunningService& service) {
    ASSERT_NO_FATAL_FAILURE(WaitForSignatureKeys(service));
    ::tavix::testing::TestCa ca(service.dir() / "ca");
    const auto cert = ca.IssueServer("console", {"console.example.test"});
    const auto metadata = service.dir() / "idp-metadata.xml";
    std::ofstream(metadata) << saml_.Metadata();
    HttpAnswer added =
        Curl(service.Url("/api/v1/idp/identity_provider"),
             {"-X", "POST", "-H", "X-Userid: admin", "-F", "metadata=@" + metadata.string(), "-F",
              "ssl_cert=@" + cert.cert_file.string(), "-F", "ssl_key=@" + cert.key_file.string(),
              "-F", "domain=console.example.test", "-F", std::string("scim_token=") + kScimToken});
    ASSERT_EQ(Parsed(added).value("codeS", ""), "CODE_SUCCESS") << added.body;
  }

  // A SCIM request with the stored token; the look-ups the cloud signs go
  // signed.
  HttpAnswer Scim(RunningService& service, const std::string& method, const std::string& path,
                  const std::string& query = "", const json& body = nullptr,
                  const std::string& content_type = "application/scim+json",
                  const std::string& token = kScimToken) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token};
    if (method == "GET") {
      auto sig = SignedCurlHeaders(method, kScimBase + path, query, Authority(service));
      args.insert(args.end(), sig.begin(), sig.end());
    }
    if (!body.is_null()) {
      const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
      args.insert(args.end(), {"-H", "Content-Type: " + content_type, "--data-binary", text});
    }
    return Curl(service.Url(kScimBase + path + (query.empty() ? "" : "?" + query)), args);
  }

  const ::tavix::testing::SamlSigner saml_;
  std::atomic<bool> group_info_unreadable_{false};
  ConsoleCore core_;
  HttpTestServer console_;
};

TEST_F(ServiceIdp, SignsOnOverSamlAndProvisionsOverScim) {
  RunningService service(IdpOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_NO_FATAL_FAILURE(AddIdentityProvider(service));
  EXPECT_EQ(core_.Changes(),
            (std::vector<std::string>{"create console.example.test", "activate cert-1"}));
  const ::tavix::testing::SamlSigner& saml = saml_;

  // The stored token only to a caller holding the scope that sets it (the
  // console user's call switched the console to the local platform).
  platform_.AddUser({{"unique_id", "viewer"},
                     {"email", "viewer@example.test"},
                     {"scopes", {"view:directory:ldap-import"}}});
  auto token_for = [&](const std::string& user) {
    HttpAnswer a = Curl(service.Url("/api/v1/idp/identity_provider"), {"-H", "X-Userid: " + user});
    return Parsed(a)["data"].value("scim_token", "?");
  };
  EXPECT_EQ(token_for("viewer"), "***");
  EXPECT_EQ(token_for("admin"), kScimToken);

  // Sign-on: the platform user of the asserted address gets a login link.
  platform_.AddUser({{"unique_id", "u-ann"},
                     {"email", "ann@corp.example"},
                     {"user_email", "ann@corp.example"},
                     {"status", "ACTIVE"}});
  ::tavix::testing::SamlResponseSpec spec;
  spec.assertions[0].name_id = "ann@corp.example";
  using ::tavix::testing::SamlTimeFromNow;
  spec.assertions[0].not_before = SamlTimeFromNow(std::chrono::seconds(-60));
  spec.assertions[0].not_on_or_after = SamlTimeFromNow(std::chrono::hours(1));
  spec.assertions[0].bearer_not_on_or_after = SamlTimeFromNow(std::chrono::minutes(10));
  const std::string form = "SAMLResponse=" + ::tavix::testing::SamlPosted(saml.Sign(spec, "idp"));
  const std::string sign_on = "/api/v1/idp/sso/saml";
  HttpAnswer unsigned_post = Curl(service.Url(sign_on), {"-X", "POST", "--data-urlencode", form});
  EXPECT_NE(unsigned_post.body.find("CODE_DIRECTORY_U_UNAUTHORIZED"), std::string::npos)
      << unsigned_post.status << " " << unsigned_post.body;
  std::vector<std::string> args = SignedCurlHeaders("POST", sign_on, "", Authority(service));
  args.insert(args.end(), {"-X", "POST", "--data-urlencode", form});
  HttpAnswer signed_on = Curl(service.Url(sign_on), args);
  ASSERT_EQ(signed_on.status, 302) << signed_on.body << service.process().output();
  const std::string location = signed_on.headers["location"];
  EXPECT_TRUE(location.starts_with("https://console.example.test/idpLogin/?url=")) << location;
  EXPECT_TRUE(location.ends_with("/u-ann")) << location;  // the user's link

  // SCIM: create, find by user name, patch and deactivate one user.
  const std::string bob = "bob@corp.example";
  HttpAnswer created = Scim(service, "POST", "/Users", "",
                            {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                             {"externalId", "ext-bob"},
                             {"userName", bob},
                             {"active", true},
                             {"name", {{"givenName", "Bob"}, {"familyName", "Stone"}}},
                             {"emails", {{{"primary", true}, {"type", "work"}, {"value", bob}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string scim_id = Parsed(created).value("id", "");
  ASSERT_FALSE(scim_id.empty()) << created.body;
  auto on_platform = platform_.UserByEmail(bob);
  ASSERT_TRUE(on_platform.has_value());
  EXPECT_EQ(on_platform->value("status", ""), "ACTIVE") << on_platform->dump();
  EXPECT_EQ(on_platform->value("first_name", ""), "Bob") << on_platform->dump();
  const std::string platform_id = on_platform->value("unique_id", "");
  // The platform lets the directory update this user's attributes.
  (*on_platform)["allow_directory_update_attributes"] = true;
  platform_.AddUser(*on_platform);

  HttpAnswer found =
      Scim(service, "GET", "/Users", "filter=userName%20eq%20%22bob%40corp.example%22");
  ASSERT_EQ(found.status, 200) << found.body;
  json list = Parsed(found);
  EXPECT_EQ(list.value("totalResults", -1), 1) << found.body;
  ASSERT_EQ(list["Resources"].size(), 1u) << found.body;
  EXPECT_EQ(list["Resources"][0].value("id", ""), scim_id);

  const json patch_op = {"urn:ietf:params:scim:api:messages:2.0:PatchOp"};
  HttpAnswer renamed = Scim(
      service, "PATCH", "/Users/" + scim_id, "",
      {{"schemas", patch_op},
       {"Operations", {{{"op", "replace"}, {"path", "name.givenName"}, {"value", "Robert"}}}}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(platform_.User(platform_id).value_or(json::object()).value("first_name", ""), "Robert");

  HttpAnswer deactivated =
      Scim(service, "PATCH", "/Users/" + scim_id, "",
           {{"schemas", patch_op},
            {"Operations", {{{"op", "replace"}, {"path", "active"}, {"value", false}}}}});
  ASSERT_EQ(deactivated.status, 200) << deactivated.body;
  EXPECT_FALSE(Parsed(deactivated).value("active", true)) << deactivated.body;
  EXPECT_EQ(platform_.User(platform_id).value_or(json::object()).value("status", ""),
            "DEACTIVATED");

  StopCleanly(service);
}

// The user a provisioning client created signs on whatever the letter case
// of the asserted address, once: a restart does not make the assertion
// usable again. A relayed caller no platform knows leaves the console on the
// cloud-side platform.
TEST_F(ServiceIdp, SignOnFindsTheProvisionedUserOnceAcrossARestart) {
  platform_.ServeInfoPage(true);
  RunningService service(IdpOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_NO_FATAL_FAILURE(AddIdentityProvider(service));

  const std::string dora = "Dora.Mixed@Example.Test";
  HttpAnswer created = Scim(service, "POST", "/Users", "",
                            {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                             {"userName", dora},
                             {"active", true},
                             {"emails", {{{"primary", true}, {"type", "work"}, {"value", dora}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto on_platform = platform_.UserByEmail("dora.mixed@example.test");
  ASSERT_TRUE(on_platform.has_value());
  const std::string platform_id = on_platform->value("unique_id", "");

  ::tavix::testing::SamlResponseSpec spec;
  spec.assertions[0].name_id = dora;
  using ::tavix::testing::SamlTimeFromNow;
  spec.assertions[0].not_before = SamlTimeFromNow(std::chrono::seconds(-60));
  spec.assertions[0].not_on_or_after = SamlTimeFromNow(std::chrono::hours(1));
  spec.assertions[0].bearer_not_on_or_after = SamlTimeFromNow(std::chrono::minutes(10));
  const std::string form = "SAMLResponse=" + ::tavix::testing::SamlPosted(saml_.Sign(spec, "idp"));
  auto sign_on = [&] {
    const std::string path = "/api/v1/idp/sso/saml";
    std::vector<std::string> args = SignedCurlHeaders("POST", path, "", Authority(service));
    args.insert(args.end(), {"-X", "POST", "--data-urlencode", form});
    HttpAnswer a = Curl(service.Url(path), args);
    EXPECT_EQ(a.status, 302) << a.body;
    return a.headers["location"];
  };
  const std::string signed_on = sign_on();
  EXPECT_TRUE(signed_on.starts_with("https://console.example.test/idpLogin/?url=")) << signed_on;
  EXPECT_TRUE(signed_on.ends_with("/" + platform_id)) << signed_on;
  const std::string replayed =
      "https://console.example.test/idpLogin/?err_code="
      "CODE_DIRECTORY_IDP_SAML_INVALID_RESPONSE";
  EXPECT_EQ(sign_on(), replayed);

  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_NO_FATAL_FAILURE(WaitForSignatureKeys(service));
  EXPECT_EQ(sign_on(), replayed);

  auto vqs_enabled = [&] {
    return Parsed(Curl(service.Url("/ipc/api/v1/config/vqs.enable"))).value("data", "");
  };
  const std::string init = "/api/v1/idp/identity_provider/init";
  Curl(service.Url(init), {"-H", "X-From-Service: VQS"});
  ASSERT_EQ(vqs_enabled(), "true");
  auto relayed_init = [&](const std::string& user) {
    Curl(service.Url(init), {"-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: " + user});
  };
  relayed_init("unknown9");
  EXPECT_EQ(vqs_enabled(), "true");
  relayed_init("admin");
  EXPECT_EQ(vqs_enabled(), "false");
  StopCleanly(service);
}

// On a cloud-side console every relayed caller is checked with the scopes of
// the platform that knows it: a viewer and a caller without a user id change
// nothing, the administrator and the cloud-side service itself do.
TEST_F(ServiceIdp, CloudSideConsoleChecksEveryRelayedCaller) {
  platform_.ServeInfoPage(true);
  platform_.AddUser({{"unique_id", "viewer"},
                     {"email", "viewer@example.test"},
                     {"scopes",
                      {"view:directory:ldap-import", "view:directory:ldap-import-setting",
                       "view:directory:ldap-config"}}});
  RunningService service(IdpOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_NO_FATAL_FAILURE(AddIdentityProvider(service));
  auto vqs_enabled = [&] {
    return Parsed(Curl(service.Url("/ipc/api/v1/config/vqs.enable"))).value("data", "");
  };
  // The administrator's add turned the console to the local platform; the
  // cloud-side service turns it back.
  const std::vector<std::string> service_call = {"-H", "X-From-Service: VQS"};
  Curl(service.Url("/api/v1/idp/identity_provider/init"), service_call);
  ASSERT_EQ(vqs_enabled(), "true");

  auto relayed = [&](const std::string& user, const std::string& method, const std::string& path,
                     const json& body = nullptr) {
    std::vector<std::string> args = {"-X", method, "-H", "X-Forwarded-For: 203.0.113.9"};
    if (!user.empty()) args.insert(args.end(), {"-H", "X-Userid: " + user});
    if (!body.is_null()) {
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    HttpAnswer a = Curl(service.Url(path), args);
    return std::make_pair(Parsed(a), a.body);
  };
  const std::string settings = "/api/v1/admin/import/ldap/provision_settings";
  struct Change {
    std::string method;
    std::string path;
    json body;
    std::string scope;
  };
  const std::vector<Change> changes = {
      {"DELETE", kIdpPath, nullptr, "edit:directory:ldap-import"},
      {"POST",
       "/api/v1/admin/safeguard",
       {{"status", 0}, {"threshold", 1}},
       "edit:directory:ldap-import-setting"},
      {"POST", settings, {{"delegate_auth", 1}}, "edit:directory:ldap-import-setting"},
  };
  auto state = [&] {
    return json{{"idp", relayed("admin", "GET", kIdpPath).first["data"]},
                {"safeguard", relayed("admin", "GET", "/api/v1/admin/safeguard").first["data"]},
                {"settings", relayed("admin", "GET", settings).first["data"]}};
  };
  const json before = state();
  ASSERT_TRUE(before["idp"].is_object()) << before.dump();
  for (const std::string user : {"viewer", ""}) {
    for (const auto& c : changes) {
      auto [a, body] = relayed(user, c.method, c.path, c.body);
      EXPECT_EQ(a.value("codeS", ""), "CODE_DIRECTORY_U_UNAUTHORIZED") << user << body;
      EXPECT_EQ(a.value("msg", ""), "missing scope: " + c.scope) << user << c.path;
    }
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(vqs_enabled(), "true");

  // The cloud-side service's own calls and the administrator pass.
  HttpAnswer own =
      Curl(service.Url("/api/v1/admin/safeguard"),
           {"-X", "POST", "-H", "X-From-Service: VQS", "-H", "Content-Type: application/json",
            "--data-binary", R"({"status":1,"threshold":0.5})"});
  EXPECT_EQ(Parsed(own).value("codeS", ""), "CODE_SUCCESS") << own.body;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto [a, body] = relayed("admin", it->method, it->path, it->body);
    EXPECT_EQ(a.value("codeS", ""), "CODE_SUCCESS") << it->path << body;
  }
  const json after = state();
  EXPECT_EQ(after["safeguard"], json({{"status", 0}, {"threshold", 1}}));
  EXPECT_EQ(after["settings"].value("delegate_auth", -1), 1) << after.dump();
  EXPECT_NE(after["idp"], before["idp"]) << after.dump();
  EXPECT_EQ(vqs_enabled(), "true");
  StopCleanly(service);
}

// The answers a provisioning client meets on its first day: every failure a
// SCIM error with its status, an inactive create inactive on the platform, a
// user found by its name in another letter case, and the headers of a 401
// and a 201.
TEST_F(ServiceIdp, ProvisioningClientsGetScimAnswers) {
  RunningService service(IdpOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  const std::string error_schema = "urn:ietf:params:scim:api:messages:2.0:Error";
  auto expect_scim_error = [&](HttpAnswer a, int status, const std::string& scim_type) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.headers["content-type"], "application/scim+json") << a.body;
    json body = Parsed(a);
    EXPECT_EQ(body["schemas"], json::array({error_schema})) << a.body;
    EXPECT_EQ(body["status"], std::to_string(status)) << a.body;
    EXPECT_EQ(body.value("scimType", ""), scim_type) << a.body;
  };

  // The console cannot tell whether it is the shadow of its group: a write
  // is refused with 503, never answered 200 as if it were done.
  group_info_unreadable_ = true;
  expect_scim_error(Scim(service, "POST", "/Users", "", {{"userName", "x@corp.example"}}), 503, "");
  group_info_unreadable_ = false;
  ASSERT_NO_FATAL_FAILURE(AddIdentityProvider(service));

  HttpAnswer denied = Scim(service, "GET", "/Users", "", nullptr, "", "wrong-token");
  expect_scim_error(denied, 401, "");
  EXPECT_EQ(denied.headers["www-authenticate"], "Bearer");

  // An inactive create leaves the new platform account deactivated.
  HttpAnswer created = Scim(service, "POST", "/Users", "",
                            {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                             {"userName", "Ada@Example.org"},
                             {"active", false},
                             {"name", {{"givenName", "Ada"}, {"familyName", "Byron"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json user = Parsed(created);
  const std::string id = user.value("id", "");
  EXPECT_FALSE(user.value("active", true)) << created.body;
  EXPECT_EQ(created.headers["location"], "Users/" + id);
  EXPECT_EQ(user["meta"].value("location", ""), "Users/" + id);
  auto on_platform = platform_.UserByEmail("ada@example.org");
  ASSERT_TRUE(on_platform.has_value());
  EXPECT_EQ(on_platform->value("status", ""), "DEACTIVATED") << on_platform->dump();

  // The client looks the user up by the name it sent.
  HttpAnswer found =
      Scim(service, "GET", "/Users", "filter=userName%20eq%20%22Ada%40Example.org%22");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Parsed(found).value("totalResults", -1), 1) << found.body;
  EXPECT_EQ(Parsed(found).value("itemsPerPage", -1), 1) << found.body;

  // A PATCH answers what the next read answers: a removed external id is
  // gone from both, and the time of the change shows.
  const json patch_op = {"urn:ietf:params:scim:api:messages:2.0:PatchOp"};
  auto patch = [&](const json& operation) {
    return Scim(service, "PATCH", "/Users/" + id, "",
                {{"schemas", patch_op}, {"Operations", json::array({operation})}});
  };
  HttpAnswer tagged = patch({{"op", "add"}, {"path", "externalId"}, {"value", "ext-ada"}});
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  EXPECT_EQ(Parsed(tagged).value("externalId", ""), "ext-ada") << tagged.body;
  HttpAnswer untagged = patch({{"op", "remove"}, {"path", "externalId"}});
  ASSERT_EQ(untagged.status, 200) << untagged.body;
  HttpAnswer read = Scim(service, "GET", "/Users/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Parsed(untagged), Parsed(read));
  EXPECT_EQ(Parsed(read).value("externalId", "?"), "") << read.body;
  EXPECT_NE(Parsed(read)["meta"]["lastModified"], Parsed(tagged)["meta"]["lastModified"]);

  expect_scim_error(Scim(service, "GET", "/Users", "filter=displayName%20eq%20%22Ada%22"), 400,
                    "invalidFilter");
  // The user name is kept encrypted: a part of it cannot be looked for, and
  // the client hears so instead of an empty list.
  expect_scim_error(Scim(service, "GET", "/Users", "filter=userName%20sw%20%22ada%22"), 400,
                    "invalidFilter");
  // What no SCIM operation answers is a SCIM error too.
  expect_scim_error(Scim(service, "GET", "/Users/" + id + "/groups"), 404, "");
  expect_scim_error(Scim(service, "POST", "/Users/" + id, "", {{"userName", "x@corp.example"}}),
                    405, "");
  expect_scim_error(Scim(service, "POST", "/Users", "", json("userName=ada"), "text/plain"), 415,
                    "");
  expect_scim_error(Scim(service, "PUT", "/Users/" + id, "", json("{\"userName\":")), 400,
                    "invalidSyntax");
  expect_scim_error(Scim(service, "PATCH", "/Users/" + id, "", {{"Operations", json::array()}}),
                    400, "invalidSyntax");

  StopCleanly(service);
}

// The service stops while the platform has added a member and not answered:
// after the restart the group lists what the platform holds, and a later
// removal of that member reaches the platform.
TEST_F(ServiceIdp, GroupChangeCutByAStopIsRecordedAfterTheRestart) {
  RunningService service(IdpOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_NO_FATAL_FAILURE(AddIdentityProvider(service));
  std::map<std::string, std::string> scim_id, platform_id;  // by name
  for (const std::string name : {"a", "b", "c"}) {
    HttpAnswer created =
        Scim(service, "POST", "/Users", "", {{"userName", name + "@corp.example"}});
    ASSERT_EQ(created.status, 201) << created.body;
    scim_id[name] = Parsed(created).value("id", "");
    auto user = platform_.UserByEmail(name + "@corp.example");
    ASSERT_TRUE(user.has_value()) << name;
    platform_id[name] = user->value("unique_id", "");
  }
  auto members = [&](std::initializer_list<const char*> names) {
    json list = json::array();
    for (const char* n : names) list.push_back({{"value", scim_id[n]}});
    return list;
  };
  HttpAnswer group = Scim(service, "POST", "/Groups", "",
                          {{"displayName", "Ops"}, {"members", members({"a", "b"})}});
  ASSERT_EQ(group.status, 201) << group.body;
  const std::string id = Parsed(group).value("id", "");
  const json patch_op = {"urn:ietf:params:scim:api:messages:2.0:PatchOp"};

  // The platform adds c and never answers; the stop comes meanwhile.
  platform_.ClearCalls();
  platform_.AddHook("userGroup_addUsersToGroup",
                    {::tavix::testing::PlatformHook::Kind::kSilence, 0, "", {}, "", 1});
  std::thread patch([&] {
    Scim(service, "PATCH", "/Groups/" + id, "",
         {{"schemas", patch_op},
          {"Operations",
           json::array({{{"op", "add"}, {"path", "members"}, {"value", members({"c"})}}})}});
  });
  std::string platform_group;
  for (size_t n = 1; platform_group.empty(); ++n) {
    ASSERT_TRUE(platform_.WaitForCalls(n)) << service.process().output();
    for (const auto& call : platform_.Calls()) {
      if (call.method != "userGroup_addUsersToGroup") continue;
      platform_group = json::parse(call.params)[0].value("unique_id", "");
    }
  }
  StopCleanly(service);
  patch.join();
  platform_.ClearHooks();
  auto on_platform = [&] {
    auto ids = platform_.GroupMembers(platform_group);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto listed = [&](const HttpAnswer& a) {
    std::vector<std::string> out;
    const json body = Parsed(a);
    for (const auto& m : body.value("members", json::array())) out.push_back(m.value("value", ""));
    return sorted(out);
  };
  ASSERT_EQ(on_platform(), sorted({platform_id["a"], platform_id["b"], platform_id["c"]}));

  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  HttpAnswer read = Scim(service, "GET", "/Groups/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(listed(read), sorted({scim_id["a"], scim_id["b"], scim_id["c"]})) << read.body;

  HttpAnswer removed = Scim(
      service, "PATCH", "/Groups/" + id, "",
      {{"schemas", patch_op},
       {"Operations", json::array({{{"op", "remove"},
                                    {"path", "members[value eq \"" + scim_id["c"] + "\"]"}}})}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(listed(removed), sorted({scim_id["a"], scim_id["b"]})) << removed.body;
  EXPECT_EQ(on_platform(), sorted({platform_id["a"], platform_id["b"]}));
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
