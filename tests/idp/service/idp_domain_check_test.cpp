// The domain checks: the WAN address's kind, and the self-ping to an HTTPS
// test server that relays (or not) to the ping endpoint.
#include <gtest/gtest.h>

#include "idp/service/idp_world.h"
#include "lib/errors/errs.h"
#include "support/test_ca.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using ::tavix::idp::testing::World;
using ::tavix::testing::HttpTestServer;
using ::tavix::testing::HttpTestServerOptions;
using ::tavix::testing::ScriptedResponse;

const Context kCtx = Context::Background();

// Unwraps the coded error inside e so the tests can compare the stable code; the message text is
// checked separately where it matters.
std::string Code(const Error& e) { return errs::GetCodeErr(e).GetErrorCode(); }

// No domain is passed in these calls, so only the address reported by the console core is judged
// and IsDomainPointed stays false.
TEST(IdpDomainCheck, PublicAddressOfTheLastWanThenWan2) {
  World w;
  struct Case {
    std::string wans;
    bool is_public;
  };
  const Case cases[] = {
      {R"([{"type":"WAN","ipv4":"8.8.8.8"},{"type":"WAN","ipv4":"192.168.1.2"}])", false},
      {R"([{"type":"WAN2","ipv4":"8.8.4.4"}])", true},
      {R"([{"type":"WAN","ipv4":"10.1.2.3"}])", false},
      {R"([{"type":"WAN","ipv4":"172.31.0.1"}])", false},
      {R"([{"type":"WAN","ipv4":"172.32.0.1"}])", true},
      {R"([{"type":"WAN","ipv4":"fd00::1"}])", false},
      {R"([{"type":"WAN","ipv4":"fe80::1"}])", true},
      {R"([{"type":"WAN","ipv4":"127.0.0.1"}])", true},
      {R"([{"type":"WAN","ipv4":"169.254.0.9"}])", true},
      {R"([{"type":"WAN","ipv4":"not an address"}])", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wans);
    w.zorvo.SetHandler(
        [&](const auto&) { return ScriptedResponse::Json(200, R"({"wans":)" + c.wans + "}"); });
    auto check = w.service->CheckConsoleIdpConfigs(kCtx, std::nullopt);
    ASSERT_TRUE(check.has_value()) << check.error().Text();
    EXPECT_EQ(check->IsPublicIP, c.is_public);
    EXPECT_FALSE(check->IsDomainPointed);
    EXPECT_FALSE(check->FirewallEnabled);
  }
  // A malformed domain fails the whole call with its own code, unlike a well-formed domain that
  // merely answers wrongly.
  auto bad = w.service->CheckConsoleIdpConfigs(kCtx, std::string("bad_domain!"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Code(bad.error()), "CODE_DIRECTORY_IDP_INVALID_DOMAIN");
}

TEST(IdpDomainCheck, SelfPingIsPointedOnlyThroughThePingEndpoint) {
  World w;
  const auto& pki = ::tavix::testing::SharedTestPki();
  HttpTestServer console(HttpTestServerOptions{.cert_file = pki.localhost.cert_file.string(),
                                               .key_file = pki.localhost.key_file.string()});
  // The domain carries the port because the test server does not listen on the default HTTPS one.
  const std::string domain = "127.0.0.1:" + std::to_string(console.port());
  // The console's front: the ping endpoint answers the success envelope.
  auto relay = [&](const auto& req) {
    // Everything after the key is taken as the id, so ping_id has to be the last query parameter.
    // A target without it yields an empty id, which EndpointPing refuses.
    const std::string key = "ping_id=";
    auto at = req.target.find(key);
    std::string id = at == std::string::npos ? "" : req.target.substr(at + key.size());
    // This runs while CheckConsoleIdpConfigs is still waiting for the answer, so the service must
    // have recorded the id before sending and must not hold a lock that EndpointPing needs.
    auto s = w.service->EndpointPing(kCtx, id);
    return ScriptedResponse::Json(200, s ? R"({"code":1,"data":null})" : R"({"code":2})");
  };
  console.SetHandler(relay);
  auto pointed = w.service->CheckConsoleIdpConfigs(kCtx, domain);
  ASSERT_TRUE(pointed.has_value()) << pointed.error().Text();
  EXPECT_TRUE(pointed->IsDomainPointed);
  EXPECT_EQ(console.Requests().back().Path(), "/api/v1/idp/sso/ping");

  struct Case {
    std::string name;
    ScriptedResponse answer;
  };
  // Each answer misses in one way: code 2 with status 200, code 1 with status 500, a redirect to
  // the right path, and code 1 in a body of more than 10 MiB (10 << 20 bytes of padding).
  const Case cases[] = {
      {"another code", ScriptedResponse::Json(200, R"({"code":2})")},
      {"another status", ScriptedResponse::Json(500, R"({"code":1})")},
      {"a redirect is not followed",
       ScriptedResponse{302, {{"Location", "https://" + domain + "/api/v1/idp/sso/ping"}}, ""}},
      {"a huge body is not read whole",
       ScriptedResponse::Json(200, R"({"code":1,"pad":")" + std::string(10 << 20, 'x') + "\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = console.Requests().size();
    // The queued answer has to win over the relay handler, which is still set and would make the
    // check succeed.
    console.Enqueue(c.answer);
    auto check = w.service->CheckConsoleIdpConfigs(kCtx, domain);
    ASSERT_TRUE(check.has_value()) << check.error().Text();
    EXPECT_FALSE(check->IsDomainPointed);
    // Exactly one more request arrives per check. A followed redirect would come back to this same
    // server as a second one.
    EXPECT_EQ(console.Requests().size(), before + 1);
  }

  // Nobody listening.
  const uint16_t closed = console.port();
  console.Stop();
  auto none = w.service->CheckConsoleIdpConfigs(kCtx, "127.0.0.1:" + std::to_string(closed));
  // A refused connection is an error, whereas the wrong answers above were a successful check with
  // IsDomainPointed false.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Code(none.error()), "CODE_DIRECTORY_IDP_DOMAIN_NO_HOST");
}

TEST(IdpDomainCheck, PingIdsAreThisProcesssLatestHundredForTenMinutes) {
  World w;
  std::vector<std::string> issued;
  w.zorvo.SetHandler([](const auto&) { return ScriptedResponse::Json(200, R"({"wans":[]})"); });
  const auto& pki = ::tavix::testing::SharedTestPki();
  HttpTestServer tls(HttpTestServerOptions{.cert_file = pki.localhost.cert_file.string(),
                                           .key_file = pki.localhost.key_file.string()});
  tls.SetHandler([&](const auto& req) {
    // The 8 is the length of "ping_id=", so only the id itself is stored, in order of issue.
    issued.push_back(req.target.substr(req.target.find("ping_id=") + 8));
    return ScriptedResponse::Json(200, "{}");
  });
  auto issue = [&] {
    // The bare "{}" answer still leaves the check with a value, so an id is issued whether or not
    // the domain proves to be pointed.
    ASSERT_TRUE(w.service->CheckConsoleIdpConfigs(kCtx, "127.0.0.1:" + std::to_string(tls.port())));
  };
  auto refused = [&](const std::string& id, const std::string& reason) {
    auto s = w.service->EndpointPing(kCtx, id);
    ASSERT_FALSE(s.has_value()) << id;
    EXPECT_EQ(Code(s.error()), "CODE_DIRECTORY_PARAMS_INVALID");
    EXPECT_NE(s.error().Text().find(reason), std::string::npos) << s.error().Text();
  };
  refused("", "empty ping id");
  refused("never-issued", "ping id not found");

  issue();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_TRUE(w.service->EndpointPing(kCtx, issued[0]).has_value());
  EXPECT_TRUE(w.service->EndpointPing(kCtx, issued[0]).has_value());  // stays valid
  // One id exists already, so 99 more make exactly 100 and the first is still held.
  for (int i = 0; i < 99; ++i) issue();
  EXPECT_TRUE(w.service->EndpointPing(kCtx, issued[0]).has_value());
  issue();  // the 101st pushes out the first
  refused(issued[0], "ping id not found");
  EXPECT_TRUE(w.service->EndpointPing(kCtx, issued[1]).has_value());
  w.clock->Advance(std::chrono::minutes(11));
  // The newest id is well within the latest hundred, so only its age of 11 minutes can explain the
  // refusal.
  refused(issued.back(), "ping id not found");
}

}  // namespace
}  // namespace tavix::idp
