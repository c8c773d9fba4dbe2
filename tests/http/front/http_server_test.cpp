// The whole request chain as NewHttpServer builds it, over real peers: the
// substitute user platform (scopes), a console core and the cloud-side user
// service's information page on test servers, and curl. Operations answer
// 501, or a counting handler put into their slot.
#include "http/front/http_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "api/responders.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/shadow/shadow_service.h"
#include "lib/http/client.h"
#include "support/build_paths.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/http_test_server.h"
#include "support/running_service.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using tavix::testing::Curl;
using tavix::testing::HttpAnswer;
using tavix::testing::HttpTestServer;
using tavix::testing::ScriptedResponse;

// The scope check's probe. Its operation slot stays unbound, so a 501 shows that the request
// passed the guards, while a refusal is a 200 whose body is kMissingScope. The status has to be
// read together with the body.
constexpr const char* kBase = "/api/v1/admin/ldap/config/base";  // view:directory:ldap-config
// Needs no scope and is bound to the counting handler, so a 200 and one step of ping_calls show
// that the request ran to its end.
constexpr const char* kPing = "/api/v1/idp/sso/ping?ping_id=1";
constexpr const char* kIdp = "/api/v1/idp/identity_provider";
// Has no scope and stays unbound, so it answers 501 whether or not the environment switches. Tests
// of the switch therefore read the stored flag as well as the status.
constexpr const char* kInit = "/api/v1/idp/identity_provider/init";
// Compared byte for byte with the answer, so the key order and the scope's name are part of what
// is checked.
constexpr const char* kMissingScope =
    R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"missing scope: view:directory:ldap-config"})";
constexpr const char* kFromOutside =
    R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"not allowed from outside"})";
constexpr const char* kShadowRefusal =
    R"({"code":0,"codeS":"CODE_DIRECTORY_SHADOW_MODE_READONLY","msg":"not allowed to modify in shadow mode"})";

// Mirrors the page's nesting: "code" is the string "0", not a number, and both flags sit under
// "data". The draft flag stays false, so only is_setup varies between tests.
ScriptedResponse VqsPage(bool is_setup) {
  return ScriptedResponse::Json(
      200,
      json({{"code", "0"}, {"data", {{"is_setup", is_setup}, {"is_setup_draft", false}}}}).dump());
}

// Past every guard: the operation's binding refused the empty request (422)
// or its unbound slot answered (501).
bool ReachedTheOperation(const HttpAnswer& a) { return a.status == 422 || a.status == 501; }

// Tests fill this with designated initializers, which must name the fields in the order declared
// here.
struct WorldOptions {
  bool is_local = false;
  std::vector<std::string> cors_origins;
  // Requests per client address in a 60 second window. The sign-on and SCIM paths are counted by
  // separate limiters, so using up one leaves the other untouched.
  int sso_limit = 500;
  int scim_limit = 1000;
  bool core_unreachable = false;
  std::string vqs_api;      // default: the test page
  uint64_t body_limit = 0;  // default: the server's
};

// One front over fresh peers: the page answers "is_setup" true and the
// console core "PRIMARY" unless a test says otherwise.
struct World {
  // Builds the peers first, then the services over them, then the front. Starting the front calls
  // neither the page nor the console core, so a test may still replace their handlers after
  // construction and have the first request see the new ones. The config, env manager and strategy
  // manager are shared with the front, which is why a flag set by a test is the one the chain
  // reads, and a switch made by the chain is visible to the test.
  explicit World(WorldOptions o = {}) {
    platform.ListenUnix((dir.path() / "qrv.sock").string());
    // Must name the same socket as the line above, or scope look-ups would not reach the
    // substitute platform.
    props->Set("path.qrv_go.jsonrpc_sock", (dir.path() / "qrv.sock").string());
    // With core_unreachable the property points at a loopback port where no test peer listens, so
    // asking for the role fails instead of giving one.
    props->Set("zorvo.api", o.core_unreachable ? "http://127.0.0.1:1" : core.BaseUrl());
    env = env::NewEnvManager(cfg, logger);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    // The three users' scope sets do not overlap, so a test can pick one user who holds a scope
    // and another who lacks it. For kBase, "admin" passes and "viewer" is refused.
    platform.AddUser({{"unique_id", "admin"}, {"scopes", {"view:directory:ldap-config"}}});
    platform.AddUser({{"unique_id", "viewer"}, {"scopes", {"view:directory:ldap-import"}}});
    platform.AddUser({{"unique_id", "editor"},
                      {"scopes",
                       {"edit:directory:ldap-config", "edit:directory:ldap-import",
                        "edit:directory:ldap-import-setting"}}});
    page.SetHandler([](const auto&) { return VqsPage(true); });
    core.SetHandler(
        [](const auto&) { return ScriptedResponse::Json(200, R"({"role":"PRIMARY"})"); });

    // The two second timeout bounds how long a request can wait for the console core's role.
    auto zorvo =
        rest::NewZorvoAPIGeneric(NewClient({.timeout = std::chrono::seconds(2)}), *props, logger);
    auto shadow = shadow::NewShadowService(logger, std::move(zorvo));
    HttpServerParts parts;
    parts.controller.Auth =
        std::make_shared<auth::AuthController>(auth::NewAuthService(logger, manager));
    // Handed over as parts.modes and not as a controller, so the system operations themselves stay
    // unbound and answer 501 or 422. The null arguments are services this set-up does not provide,
    // so a test must not lead a request into code that uses them.
    parts.modes = std::make_shared<controller::SystemController>(logger, nullptr, nullptr, nullptr,
                                                                 nullptr, false, shadow, env, cfg);
    // Each logger name gets the same capture logger, so a test finds a line whichever component
    // wrote it.
    parts.loggers = [this](const std::string&) { return logger; };
    parts.cfg = cfg;
    parts.env = env;
    // Both limiters run on the fake clock, which no test here advances, so a window never ends
    // during a test. With a limit of 1 the first request passes, the second gets 429, and
    // "retry-after" is the full 60.
    parts.idp_limiter = std::make_shared<guard::IDPRequestLimiter>(
        std::make_shared<guard::IPRateLimiter>(o.sso_limit, std::chrono::seconds(60), clock),
        std::make_shared<guard::IPRateLimiter>(o.scim_limit, std::chrono::seconds(60), clock));
    parts.sig_keys = std::make_shared<RequestSigKeys>();
    // Puts the counting handlers into their slots after the routes are set up, so they answer in
    // place of whatever the controller bound there.
    parts.after_routes = [this](api::TavixDirectoryAPI& a) {
      auto count = [this](std::atomic<int>& n) {
        // n is itself a reference, so this capture binds to the World's atomic member and stays
        // valid after count returns, for as long as the World lives. The counters are atomic
        // because the server may run handlers on its own threads.
        return [&n](api::OperationParams&) -> Result<api::ResponderPtr> {
          ++n;
          return api::NewResponder(200, api::ProduceValue::Json(R"({"handled":true})"));
        };
      };
      a.IdpEndpointPingHandler = count(ping_calls);
      a.IdpAddIdpHandler = count(add_calls);
    };
    HttpServerOptions options;
    options.is_local = o.is_local;
    options.cors_origins = o.cors_origins;
    options.vqs_api = o.vqs_api.empty() ? page.BaseUrl() : o.vqs_api;
    // Zero means "leave the server's default", so a limit of zero bytes cannot be asked for
    // through WorldOptions.
    if (o.body_limit != 0) options.server.body_limit = o.body_limit;
    auto made = NewHttpServer(std::move(parts), std::move(options));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    front = std::move(*made);
    // Run has to return with the port already bound: Url reads Port() and the tests send requests
    // straight away, without waiting.
    EXPECT_TRUE(front->Run(Context::Background()).has_value());
  }
  // Stops the front while the peers, counters and config its handlers refer to still exist.
  ~World() { (void)front->Shutdown(Context::Background()); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(front->Port()) + path;
  }
  // Sends a GET only if args say nothing else: "-X" or "--data-binary" turn it into another
  // method, and many tests use it that way.
  HttpAnswer Get(const std::string& path, std::vector<std::string> args = {}) const {
    return Curl(Url(path), args);
  }
  // Dropping the env manager's cache is needed because the flag is written behind its back;
  // otherwise the front could go on with the environment it had cached. A failing ASSERT leaves
  // only this function, not the calling test.
  void SetVqs(bool on) {
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    env->InvalidateCache();
  }
  // Reads the stored flag and not the env manager's cached view. A missing or unreadable value
  // counts as false.
  bool VqsStored() { return cfg->GetDefBool(cfgs::kVqsEnable, false).value_or(false); }
  // Counts the platform calls since the start or the last ClearCalls, so tests sharing one World
  // across cases compare differences or clear first.
  size_t ScopeCalls() const { return platform.CallCount(); }

  // Members are destroyed in reverse order, so the directory holding the platform's socket
  // outlives the platform, and the front, declared last, goes first.
  tavix::testing::TempDir dir{"front"};
  tavix::testing::SubstituteUserPlatform platform;
  HttpTestServer core;  // the console core
  HttpTestServer page;  // the cloud-side user service's information page
  std::shared_ptr<tavix::testing::FakeClock> clock = std::make_shared<tavix::testing::FakeClock>();
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<tavix::testing::CaptureLogger> logger =
      std::make_shared<tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::atomic<int> ping_calls{0};
  std::atomic<int> add_calls{0};
  std::unique_ptr<HttpServer> front;
};

// Requests leave from curl's default loopback address, which the front accepts as its proxy. With
// "--interface" they come from a second loopback address, whose X-Userid and X-From-Service
// headers are ignored: the same "admin" that passes with one look-up is then refused with none.
TEST(RequestChain, ScopesFromTheTrustedProxysCaller) {
  World w;
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    bool passes;  // reaches the (unbound) operation: 501
    // Tells refusals with the same body apart: "no caller" is refused without asking the platform,
    // "unknown user" only after one look-up.
    size_t scope_calls;
  };
  const std::vector<Case> cases = {
      {"no caller", {}, false, 0},
      {"granted", {"-H", "X-Userid: admin"}, true, 1},
      {"other scope", {"-H", "X-Userid: viewer"}, false, 1},
      {"unknown user", {"-H", "X-Userid: nobody"}, false, 1},
      {"cloud-side service", {"-H", "X-From-Service: VQS"}, true, 0},
      {"lower case is no service", {"-H", "X-From-Service: vqs"}, false, 0},
      {"untrusted peer's user", {"--interface", "127.0.0.2", "-H", "X-Userid: admin"}, false, 0},
      {"untrusted peer's service",
       {"--interface", "127.0.0.2", "-H", "X-From-Service: VQS"},
       false,
       0},
  };
  for (const auto& c : cases) {
    // The platform's count runs on across the cases, so each is judged by what it added.
    size_t before = w.ScopeCalls();
    HttpAnswer a = w.Get(kBase, c.curl);
    if (c.passes) {
      EXPECT_EQ(a.status, 501) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_EQ(a.body, kMissingScope) << c.name;
    }
    EXPECT_EQ(w.ScopeCalls() - before, c.scope_calls) << c.name;
  }
  // An operation without a scope runs without a caller.
  EXPECT_EQ(w.Get(kPing).status, 200);
  EXPECT_EQ(w.ping_calls, 1);
}

TEST(RequestChain, TheServiceHeaderSkipsOnlyWhileTheServiceIsSetUp) {
  World w;
  // Replaced before the first request, because the first answer is the one kept. Two requests with
  // one page fetch show that a "not set up" answer is kept as well.
  w.page.SetHandler([](const auto&) { return VqsPage(false); });
  EXPECT_EQ(w.Get(kBase, {"-H", "X-From-Service: VQS"}).body, kMissingScope);
  EXPECT_EQ(w.Get(kBase, {"-H", "X-From-Service: VQS"}).body, kMissingScope);
  EXPECT_EQ(w.page.RequestCount(), 1u);  // the answer is kept
}

TEST(RequestChain, CloudSideConsoleChecksItsCallersWithTheLocalPlatformFirst) {
  World w;
  w.platform.ListenHttp();
  // Set after the manager was built, so it must be read no earlier than the look-up. It is
  // separate from the front's vqs_api option, which still points at the page: the property serves
  // user look-ups, the option the set-up check.
  w.props->Set("vqs.api", w.platform.HttpBaseUrl());
  // Known to the cloud-side service only, and a local user whose cloud-side
  // record holds more than the local one.
  w.platform.AddCloudUser(
      {{"unique_id", "cloud-admin"}, {"scopes", {"view:directory:ldap-config"}}});
  // The trap in this test: if the cloud-side record were consulted for "viewer", the request would
  // pass. The local record lacks the scope and ends the search.
  w.platform.AddCloudUser({{"unique_id", "viewer"}, {"scopes", {"view:directory:ldap-config"}}});
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    bool passes;
    // "unix" is the local platform's socket, "http" the cloud-side one. An exact list checks both
    // the order and that no further platform was asked: "admin" gives only "unix", "cloud-admin"
    // gives "unix" and then "http".
    std::vector<std::string> asked;  // the transports asked, in order
  };
  const std::vector<Case> cases = {
      {"no caller", {}, false, {}},
      {"relayed, no caller", {"-H", "X-Forwarded-For: 203.0.113.9"}, false, {}},
      {"local user", {"-H", "X-Userid: admin"}, true, {"unix"}},
      {"the local record decides", {"-H", "X-Userid: viewer"}, false, {"unix"}},
      {"cloud-side user", {"-H", "X-Userid: cloud-admin"}, true, {"unix", "http"}},
      {"nobody knows", {"-H", "X-Userid: nobody"}, false, {"unix", "http"}},
      {"cloud-side service", {"-H", "X-From-Service: VQS"}, true, {}},
      {"untrusted peer's user", {"--interface", "127.0.0.2", "-H", "X-Userid: admin"}, false, {}},
  };
  // Set once for all rows, since a request to kBase does not turn the flag back: the rows after
  // "local user" still reach the "http" transport.
  w.SetVqs(true);
  for (const auto& c : cases) {
    w.platform.ClearCalls();
    HttpAnswer a = w.Get(kBase, c.curl);
    if (c.passes) {
      EXPECT_EQ(a.status, 501) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, kMissingScope) << c.name;
    }
    std::vector<std::string> asked;
    for (const auto& call : w.platform.Calls()) {
      EXPECT_EQ(call.method, "user_getUserInfoByUniqueId") << c.name;
      asked.push_back(call.transport);
    }
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // On the local platform the cloud-side one is never asked.
  w.SetVqs(false);
  w.platform.ClearCalls();
  // The user who passed above is now refused after a single call, which is the local look-up.
  EXPECT_EQ(w.Get(kBase, {"-H", "X-Userid: cloud-admin"}).body, kMissingScope);
  EXPECT_EQ(w.ScopeCalls(), 1u);
}

TEST(RequestChain, ScopeLookUpFailureIsADirectoryError) {
  World w;
  // A failed look-up must neither pass the request nor look like a missing scope, so it has a
  // codeS of its own. The HTTP status is 200 all the same.
  w.platform.AddHook("user_getUserInfoByUniqueId",
                     {.kind = tavix::testing::PlatformHook::Kind::kError, .message = "down"});
  HttpAnswer a = w.Get(kBase, {"-H", "X-Userid: admin"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body).value("codeS", ""), "CODE_DIRECTORY_ERROR") << a.body;
}

TEST(RequestChain, LocalConsoleSkipsTheScopeCheckOnlyOnATestConsole) {
  // The option alone opens the scope check here: no caller is named, yet the request reaches the
  // operation.
  World w({.is_local = true});
  EXPECT_EQ(w.Get(kBase).status, 501);

  // The option is derived from two conditions that must both hold: IS_LOCAL is exactly "true" and
  // the property test.enable is on. The variable without the property gives false, both give true,
  // and "TRUE" gives false again. The environment belongs to the whole process, so it is unset at
  // the end for the tests that follow.
  props::AppPropsImpl props;
  ::setenv("IS_LOCAL", "true", 1);
  EXPECT_FALSE(HttpServerOptionsFromProps(props).is_local);
  props.Set("test.enable", "true");
  EXPECT_TRUE(HttpServerOptionsFromProps(props).is_local);
  ::setenv("IS_LOCAL", "TRUE", 1);
  EXPECT_FALSE(HttpServerOptionsFromProps(props).is_local);
  ::unsetenv("IS_LOCAL");
}

TEST(RequestChain, Cors) {
  World w({.cors_origins = {"https://admin.example"}});
  // The port is known only once the front runs, so this origin cannot be a constant.
  const std::string self = "Origin: http://127.0.0.1:" + std::to_string(w.front->Port());
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    int status;
    std::string allow_origin;  // "" for none
    // An unlisted origin does not stop a plain request: the handler runs and only the allow header
    // is left out, which leaves the blocking to the browser. Preflights are answered with 204
    // before the handler, listed or not.
    bool handled;
  };
  const std::vector<Case> cases = {
      {"no origin", {}, 200, "", true},
      {"same host", {"-H", self}, 200, "", true},
      {"listed", {"-H", "Origin: https://admin.example"}, 200, "https://admin.example", true},
      {"unlisted", {"-H", "Origin: https://evil.example"}, 200, "", true},
      {"listed preflight",
       {"-X", "OPTIONS", "-H", "Origin: https://admin.example", "-H",
        "Access-Control-Request-Method: PUT", "-H", "Access-Control-Request-Headers: Content-Type"},
       204,
       "https://admin.example",
       false},
      {"unlisted preflight",
       {"-X", "OPTIONS", "-H", "Origin: https://evil.example", "-H",
        "Access-Control-Request-Method: PUT"},
       204,
       "",
       false},
  };
  for (const auto& c : cases) {
    int before = w.ping_calls;
    HttpAnswer a = w.Get(kPing, c.curl);
    EXPECT_EQ(a.status, c.status) << c.name;
    auto it = a.headers.find("access-control-allow-origin");
    EXPECT_EQ(it == a.headers.end() ? "" : it->second, c.allow_origin) << c.name;
    EXPECT_EQ(w.ping_calls - before, c.handled ? 1 : 0) << c.name;
    if (c.name == "listed preflight") {
      // The answer repeats the method and header the preflight asked for, not a fixed list. Header
      // names are looked up in lower case, and a missing one would read as an empty string and
      // fail here.
      EXPECT_EQ(a.headers["access-control-allow-methods"], "PUT");
      EXPECT_EQ(a.headers["access-control-allow-headers"], "Content-Type");
    }
    if (c.name == "unlisted preflight") {
      EXPECT_FALSE(a.headers.contains("access-control-allow-methods"));
    }
  }
}

TEST(RequestChain, RefusedRequestsAndTheDescriptionCostNoLookUp) {
  // A limit of 1 makes the second request the refused one, so the look-up count before and after
  // it shows the order of the guards.
  World w({.sso_limit = 1});
  const std::vector<std::string> caller = {"-H", "X-Forwarded-For: 10.0.0.1", "-H",
                                           "X-Userid: admin"};
  EXPECT_EQ(w.Get(kPing, caller).status, 200);
  // The ping needs no scope, yet a named caller is looked up once. The count stays at 1 after the
  // refused request because the limiter runs before the look-up.
  EXPECT_EQ(w.ScopeCalls(), 1u);
  HttpAnswer refused = w.Get(kPing, caller);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(w.ScopeCalls(), 1u);
  EXPECT_EQ(w.ping_calls, 1);

  // Over the limit, a SCIM client gets a SCIM error and when to retry; the
  // sign-on paths keep their empty answer.
  EXPECT_EQ(refused.headers["retry-after"], "60");
  World scim({.scim_limit = 1});
  const std::string users = "/api/v1/idp/scim/v2/Users";
  // Only "not 429" is asked of the first request, as it merely uses up the single place in the
  // window.
  EXPECT_NE(scim.Get(users, caller).status, 429);
  HttpAnswer over = scim.Get(users, caller);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.headers["content-type"], "application/scim+json");
  EXPECT_EQ(over.headers["retry-after"], "60");
  // Parsing without exceptions turns a malformed body into a discarded value, so the comparison
  // fails and prints the body instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(over.body, nullptr, false),
            nlohmann::json({{"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                            {"detail", "Too many requests"},
                            {"status", "429"}}))
      << over.body;

  // The same caller, already over the sign-on limit, still gets the description, byte for byte as
  // in the source tree and without another look-up.
  HttpAnswer description = w.Get("/swagger.json", caller);
  EXPECT_EQ(description.status, 200);
  std::ifstream file(std::string(TAVIX_SOURCE_DIR) + "/static/swagger.json", std::ios::binary);
  EXPECT_EQ(description.body, std::string(std::istreambuf_iterator<char>(file), {}));
  EXPECT_EQ(w.ScopeCalls(), 1u);
  EXPECT_EQ(w.core.RequestCount() + w.page.RequestCount(), 0u);
}

TEST(RequestChain, ShadowConsoleRefusesIdentityProviderChanges) {
  World w;
  w.core.SetHandler(
      [](const auto&) { return ScriptedResponse::Json(200, R"({"role":"SHADOW"})"); });
  // The cloud-side environment has to be on, because the console core is not asked for its role in
  // the local one.
  w.SetVqs(true);
  // The cloud-side service itself calls it (a call without the header would
  // switch the console back to the local platform first).
  HttpAnswer refused = w.Get(kIdp, {"-X", "POST", "-F", "name=x", "-H", "X-From-Service: VQS"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kShadowRefusal);
  EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(w.add_calls, 0);
  // A SCIM client is refused in its own error form.
  HttpAnswer scim = w.Get("/api/v1/idp/scim/v2/Users", {"-X", "DELETE"});
  EXPECT_EQ(scim.status, 503);
  EXPECT_EQ(scim.headers["content-type"], "application/scim+json");
  EXPECT_EQ(json::parse(scim.body),
            json({{"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                  {"detail", "not allowed to modify in shadow mode"},
                  {"status", "503"}}));
  // Reads, the delegated log-in and paths outside "/api/v1/idp" pass.
  EXPECT_EQ(w.Get(kIdp, {"-H", "X-From-Service: VQS"}).status, 501);
  EXPECT_NE(w.Get("/api/v1/idp/ldap/delegate/login", {"-X", "POST"}).status, 503);
  EXPECT_EQ(
      w.Get("/api/v1/admin/ldap/remove", {"-X", "DELETE", "-H", "X-From-Service: VQS"}).status,
      501);
  // With the flag still on, the last request passed because of its path, not because the console
  // had gone back to the local platform, where the role does not matter.
  EXPECT_TRUE(w.VqsStored());
}

// What no SCIM handler answers on a SCIM path (the router's misses, the
// answer type, the server's own refusals) is a SCIM error there, and keeps
// its form elsewhere.
TEST(RequestChain, ScimPathsAnswerEveryRefusalAsScim) {
  // The limit and the 2048 byte body belong together: the body must stay above the limit for the
  // 413 cases.
  World w({.body_limit = 1024});
  const std::string scim = "/api/v1/idp/scim/v2";
  const std::string big(2048, 'x');
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
    int status;
    std::string scim_type;
  };
  // In "bad framing", the Content-Length given with "-H" takes the place of curl's own, so the
  // server receives "x1" where a number belongs and refuses the request before any handler.
  const std::vector<Case> cases = {
      {"no such path", scim + "/Users/x/y", {}, 404, ""},
      {"no such method", scim + "/Users/x", {"-X", "POST"}, 405, ""},
      {"no answer type", scim + "/Users", {"-H", "Accept: text/html"}, 406, ""},
      {"body too large",
       scim + "/Users",
       {"-H", "Content-Type: application/scim+json", "--data-binary", big},
       413,
       ""},
      {"bad framing",
       scim + "/Users",
       {"-H", "Content-Type: application/scim+json", "-H", "Content-Length: x1", "--data-binary",
        "{}"},
       400,
       "invalidSyntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = w.Get(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"], "application/scim+json") << a.body;
    json body = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << a.body;
    EXPECT_EQ(body["schemas"], json::array({"urn:ietf:params:scim:api:messages:2.0:Error"}));
    // SCIM carries the status as a string, so 404 must appear as "404".
    EXPECT_EQ(body["status"], std::to_string(c.status));
    EXPECT_EQ(body.value("scimType", ""), c.scim_type);
    if (c.status == 405) {
      // Lists the methods the path does have, in alphabetical order; POST, the one tried, is not
      // among them.
      EXPECT_EQ(a.headers["allow"], "DELETE,GET,PATCH,PUT");
    }
  }
  // Elsewhere the router's miss is the API's own form, and a body too large
  // is answered without one.
  HttpAnswer missing = w.Get("/api/v1/admin/nothing/here", {"-H", "X-Userid: admin"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(json::parse(missing.body).contains("code")) << missing.body;
  HttpAnswer large = w.Get(kBase, {"-H", "Content-Type: application/json", "--data-binary", big});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "");
}

TEST(RequestChain, LocalEnvironmentAsksNothingOfTheConsoleCore) {
  World w;
  // A core that would refuse if asked: the request getting on to the scope check, and a request
  // count of 0, show that the role was not consulted.
  w.core.SetHandler(
      [](const auto&) { return ScriptedResponse::Json(200, R"({"role":"SHADOW"})"); });
  HttpAnswer a = w.Get(kIdp, {"-X", "POST", "-F", "name=x"});
  EXPECT_EQ(a.status, 200);  // on to the scope check, which refuses it
  EXPECT_EQ(json::parse(a.body).value("codeS", ""), "CODE_DIRECTORY_U_UNAUTHORIZED");
  EXPECT_EQ(w.core.RequestCount(), 0u);
}

TEST(RequestChain, FailingConsoleCoreIsADirectoryError) {
  // An unknown role must not count as "PRIMARY": the change is answered with an error and
  // add_calls stays 0.
  World w({.core_unreachable = true});
  w.SetVqs(true);
  HttpAnswer a = w.Get(kIdp, {"-X", "POST", "-F", "name=x", "-H", "X-From-Service: VQS"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body).value("codeS", ""), "CODE_DIRECTORY_ERROR") << a.body;
  EXPECT_EQ(w.add_calls, 0);
  // To a SCIM client the unknown mode is a 503, not a 200 it reads as done.
  HttpAnswer scim =
      w.Get("/api/v1/idp/scim/v2/Users",
            {"-X", "POST", "-H", "Content-Type: application/scim+json", "--data-binary", "{}"});
  EXPECT_EQ(scim.status, 503) << scim.body;
  EXPECT_EQ(json::parse(scim.body).value("status", ""), "503") << scim.body;
}

TEST(RequestChain, ServiceCallSwitchesToItOnlyWhenItIsSetUp) {
  struct Case {
    std::string name;
    // Alters the page after the World has set its default, so an empty function means "set up".
    std::function<void(World&)> page;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"set up", [](World&) {}, true},
      {"not set up",
       [](World& w) { w.page.SetHandler([](const auto&) { return VqsPage(false); }); }, false},
      {"error status",
       [](World& w) {
         w.page.SetHandler([](const auto&) { return ScriptedResponse::Json(500, "{}"); });
       },
       false},
      {"stalled", [](World& w) { w.page.Enqueue(ScriptedResponse::Stall()); }, false},
  };
  for (const auto& c : cases) {
    // A fresh World for each case, because both the page's answer and the stored flag would carry
    // over to the next one.
    World w;
    c.page(w);
    auto start = std::chrono::steady_clock::now();
    HttpAnswer a = w.Get(kInit, {"-H", "X-From-Service: VQS"});
    // The stalled page never answers on its own, so the front must give up on it by itself. Six
    // seconds is the test's upper bound, not the front's timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.name;
    // A failed or negative set-up check only prevents the switch; the request goes on to its
    // operation in each case.
    EXPECT_EQ(a.status, 501) << c.name << ": " << a.body;  // getIdpInit has no scope
    EXPECT_EQ(w.VqsStored(), c.switches) << c.name;
    // Lets the stalled response go before the World and its page server are torn down.
    w.page.Release();
  }
  World unreachable({.vqs_api = "http://127.0.0.1:1"});
  unreachable.Get(kInit, {"-H", "X-From-Service: VQS"});
  EXPECT_FALSE(unreachable.VqsStored());

  // "tavix-credential-server" counts too; the next marked call without the
  // header switches back, and an unmarked one changes nothing.
  World w;
  w.Get(kInit, {"-H", "X-From-Service: tavix-credential-server"});
  EXPECT_TRUE(w.VqsStored());
  // The ping is an unmarked path, so the flag stays on without the header. kInit is a marked one,
  // and the same kind of call turns it off.
  w.Get(kPing);
  EXPECT_TRUE(w.VqsStored());
  w.Get(kInit);
  EXPECT_FALSE(w.VqsStored());
  EXPECT_TRUE(w.logger->Has("set vqs enable, path: /api/v1/idp/identity_provider/init"));
}

TEST(RequestChain, RelayedSystemProceduresAreRefusedLocalCallsPass) {
  World w;
  struct Case {
    std::string method;
    std::string path;
  };
  const std::vector<Case> local_only = {
      {"POST", "/api/v1/admin/system/deactivate"},
      {"POST", "/api/v1/system/backup"},
      {"POST", "/api/v1/system/restore"},
      {"POST", "/api/v1/system/directory/init"},
      {"POST", "/api/zorvo/support-dump"},
      {"DELETE", "/api/v1/admin/user/u1"},
      {"GET", "/test/api/v1/status"},
      {"GET", "/test/api/v1/config/k"},
      {"PUT", "/test/api/v1/config/k/v"},
      {"DELETE", "/test/api/v1/org"},
      {"DELETE", "/ipc/api/v1/organization"},
  };
  for (const auto& c : local_only) {
    // Names "editor" so that the refusal cannot be put down to a missing user. What counts is the
    // forwarding header: the same path without it reaches the operation with no user at all.
    HttpAnswer relayed = w.Get(
        c.path, {"-X", c.method, "-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: editor"});
    EXPECT_EQ(relayed.status, 403) << c.path;
    EXPECT_EQ(relayed.body, kFromOutside) << c.path;
    // The console's own components call it without the proxy.
    EXPECT_TRUE(ReachedTheOperation(w.Get(c.path, {"-X", c.method}))) << c.path;
  }
  EXPECT_FALSE(w.VqsStored());  // the refused restore switched nothing
  // Reads stay open through the proxy.
  for (const std::string path :
       {"/api/v1/admin/system/status", "/api/v1/admin/system/metrics", "/api/v1/admin/safeguard"}) {
    EXPECT_EQ(w.Get(path, {"-H", "X-Forwarded-For: 203.0.113.9"}).status, 501) << path;
  }
}

TEST(RequestChain, UnscopedOperationsThatChangeOrListUsersNeedAScopeFromRelayedCallers) {
  World w;
  struct Case {
    std::string method;
    std::string path;
    std::string scope;
    std::string holder;       // a user holding the scope
    std::string lacking;      // a user without it
    // True for the first two rows only. For the others a local call naming a user without the
    // scope still reaches the operation, so the scope binds relayed callers alone.
    bool local_user_checked;  // a local caller naming a user needs it too
  };
  const std::vector<std::string> relayed = {"-H", "X-Forwarded-For: 203.0.113.9"};
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/v1/admin/safeguard", "edit:directory:ldap-import-setting", "editor",
            "viewer", true},
           {"GET", "/api/v1/admin/test/auto-import?source=4", "edit:directory:ldap-import",
            "editor", "viewer", true},
           {"POST", "/api/v1/admin/import/fetch/user/u1", "edit:directory:ldap-import", "editor",
            "viewer", false},
           {"GET", "/api/v1/idp/scimusers", "view:directory:ldap-import", "viewer", "admin", false},
           {"GET", "/api/v1/idp/scimgroups", "view:directory:ldap-import", "viewer", "admin",
            false}}) {
    const std::string missing =
        R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"missing scope: )" + c.scope +
        "\"}";
    // Takes args by value, so appending the method and user leaves the shared "relayed" list
    // unchanged for the next call.
    auto call = [&](std::vector<std::string> args, const std::string& user) {
      args.insert(args.end(), {"-X", c.method});
      if (!user.empty()) args.insert(args.end(), {"-H", "X-Userid: " + user});
      return w.Get(c.path, args);
    };
    // Naming nobody gives the same refusal as naming a user without the scope.
    EXPECT_EQ(call(relayed, "").body, missing) << c.path;
    EXPECT_EQ(call(relayed, c.lacking).body, missing) << c.path;
    EXPECT_TRUE(ReachedTheOperation(call(relayed, c.holder))) << c.path;
    // The console's own components, without the proxy, as before.
    EXPECT_TRUE(ReachedTheOperation(call({}, ""))) << c.path;
    HttpAnswer local_lacking = call({}, c.lacking);
    if (c.local_user_checked) {
      EXPECT_EQ(local_lacking.body, missing) << c.path;
    } else {
      EXPECT_TRUE(ReachedTheOperation(local_lacking)) << c.path << ": " << local_lacking.body;
    }
  }
}

TEST(RequestChain, OnlyAConsoleUserOrALocalCallerTurnsTheCloudSideConsoleBack) {
  World w;
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    bool switches_back;
  };
  // "X-Userid;" is curl's way to send a header with an empty value, and an empty user counts as
  // none. Turning back takes either a user some platform knows, relayed by the proxy, or a call
  // that was not relayed.
  const std::vector<Case> cases = {
      {"relayed, no user", {"-H", "X-Forwarded-For: 203.0.113.9"}, false},
      {"relayed, empty user", {"-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid;"}, false},
      {"relayed by an untrusted peer",
       {"--interface", "127.0.0.2", "-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: admin"},
       false},
      {"relayed console user",
       {"-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: admin"},
       true},
      {"relayed user no platform knows",
       {"-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Userid: unknown9"},
       false},
      {"local component", {}, true},
  };
  for (const auto& c : cases) {
    // Set anew for each case, since an earlier one may have turned the flag off.
    w.SetVqs(true);
    HttpAnswer a = w.Get(kInit, c.curl);
    EXPECT_EQ(a.status, 501) << c.name << ": " << a.body;  // getIdpInit has no scope
    EXPECT_EQ(w.VqsStored(), !c.switches_back) << c.name;
  }
  EXPECT_TRUE(w.logger->Has("keep vqs enabled, path: /api/v1/idp/identity_provider/init"));
}

TEST(RequestChain, EnvironmentSwitchWaitsForThePassedScopeCheck) {
  World w;
  w.SetVqs(true);
  const std::string activate = "/api/v1/admin/ldap/status/activate";
  const std::string missing =
      R"({"code":0,"codeS":"CODE_DIRECTORY_U_UNAUTHORIZED","msg":"missing scope: edit:directory:ldap-config"})";
  // Refused callers leave the console on the cloud-side platform.
  EXPECT_EQ(w.Get(activate, {"-X", "PUT", "-H", "X-Userid: viewer"}).body, missing);
  EXPECT_TRUE(w.VqsStored());
  EXPECT_EQ(w.Get(activate, {"-X", "PUT"}).body, missing);
  EXPECT_TRUE(w.VqsStored());
  // Checked before the call that does switch, because the logger keeps its lines for the whole
  // test.
  EXPECT_FALSE(w.logger->Has("set vqs enable"));
  // A caller holding the scope on the local platform it switches to passes
  // and switches.
  EXPECT_EQ(w.Get(activate, {"-X", "PUT", "-H", "X-Userid: editor"}).status, 501);
  EXPECT_FALSE(w.VqsStored());
  EXPECT_TRUE(w.logger->Has("set vqs enable, path: /api/v1/admin/ldap/status/activate"));
}

// Runs the built service in place of a World, so the refusal is also checked with the service's
// own wiring. The profiler path must not be routed there and answers 404.
TEST(RequestChainBinary, MissingScopeAndNoProfiler) {
  tavix::testing::RunningService service;
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  HttpAnswer a = Curl(service.Url(kBase));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kMissingScope);
  EXPECT_EQ(Curl(service.Url("/debug/pprof/")).status, 404);
}

}  // namespace
}  // namespace tavix::http
