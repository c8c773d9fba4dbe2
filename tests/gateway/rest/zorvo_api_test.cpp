#include "gateway/rest/zorvo_api.h"

#include <gtest/gtest.h>

#include <future>

#include "gateway/rest/network_api.h"
#include "gateway/rest/rest_common.h"
#include "rest_test_support.h"
#include "support/http_test_server.h"

namespace tavix::rest {
namespace TAVIX_TEST_UNIT {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tavix::testing::HttpTestServer;
using tavix::testing::ScriptedResponse;
using testing::LinesLogger;
using testing::Props;

constexpr char kCertJson[] =
    R"({"id":"c1","name":"idp","key":"-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----",)"
    R"("cert":"PEM","version":3,"active":true,"serial_number":"01","fingerprint":"ab",)"
    R"("subject":{"CN":"x"},"issuer":null,"valid_from":"2024-01-02T03:04:05.123456789+02:00",)"
    R"("valid_to":"2025-01-02T03:04:05Z"})";

struct Fixture {
  explicit Fixture(std::chrono::milliseconds timeout = seconds(20)) {
    auto client =
        http::NewClient({.timeout = timeout, .default_headers = {{"User-Agent", "Directory"}}});
    api = NewZorvoAPIGeneric(client, *Props({{"zorvo.api", server.BaseUrl()}}), logger);
  }
  HttpTestServer server;
  std::shared_ptr<LinesLogger> logger = std::make_shared<LinesLogger>();
  std::unique_ptr<ZorvoAPI> api;
};

// Runs one operation; answers its error text, or "" on success.
using Op = std::function<std::string(ZorvoAPI&)>;
template <typename R>
std::string ErrText(const R& r) {
  return r ? "" : r.error().Text();
}

TEST(ZorvoAPI, StatusRules) {
  const Op get_info = [](ZorvoAPI& a) { return ErrText(a.GetInfo()); };
  const Op list = [](ZorvoAPI& a) { return ErrText(a.GetUserCertificates()); };
  const Op get = [](ZorvoAPI& a) { return ErrText(a.GetUserCertificate("c1")); };
  const Op create = [](ZorvoAPI& a) { return ErrText(a.CreateUserCertificate({"n", "k", "c"})); };
  const Op update = [](ZorvoAPI& a) { return ErrText(a.UpdateUserCertificateStatus("c1", true)); };
  const Op del = [](ZorvoAPI& a) { return ErrText(a.DeleteUserCertificates("c1")); };
  struct Case {
    const char* name;
    Op op;
    int status;
    std::string want_error;
    std::string want_line;  // "" : no line at all
  };
  const Case cases[] = {
      {"info 200", get_info, 200, "", ""},
      {"info 201", get_info, 201, "WrongStatusCode: 201", ""},
      {"list 500", list, 500, "WrongStatusCode: 500", ""},
      {"get 200", get, 200, "", ""},
      {"get 404", get, 404, "WrongStatusCode: 404", "ZorvoService: [GetUserCertificate] oops"},
      {"create 200", create, 200, "", ""},
      {"create 201", create, 201, "", ""},
      {"create 400", create, 400, "WrongStatusCode: 400",
       "ZorvoService: [CreateUserCertificate] oops"},
      {"update 200", update, 200, "", ""},
      {"update 201", update, 201, "WrongStatusCode: 201",
       "ZorvoService: [UpdateUserCertificateStatus] oops"},
      {"delete 200", del, 200, "", ""},
      {"delete 202", del, 202, "WrongStatusCode: 202",
       "ZorvoService: [DeleteUserCertificates] oops"},
  };
  for (const auto& c : cases) {
    Fixture f;
    bool ok = c.want_error.empty();
    f.server.Enqueue(ScriptedResponse::Json(c.status, ok ? kCertJson : "  oops \n"));
    EXPECT_EQ(c.op(*f.api), c.want_error) << c.name;
    auto lines = f.logger->Lines();
    // Past the creation line at debug level.
    ASSERT_GE(lines.size(), 1u);
    lines.erase(lines.begin());
    if (c.want_line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << f.logger->All();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].starts_with("warning ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(c.want_line)) << c.name << ": " << lines[0];
    }
  }
}

TEST(ZorvoAPI, RequestsAsSent) {
  Fixture f;
  ASSERT_TRUE(f.api->CreateUserCertificate({"n", "k", "c"}));
  ASSERT_TRUE(f.api->UpdateUserCertificateStatus("a b", false));
  ASSERT_TRUE(f.api->DeleteUserCertificates("c1"));
  ASSERT_TRUE(f.api->GetInfo());
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/userCertificates");
  EXPECT_EQ(reqs[0].body, R"({"name":"n","key":"k","cert":"c"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/api/userCertificates/a%20b/status");
  EXPECT_EQ(reqs[1].body, R"({"active":false})");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, "/api/userCertificates/c1");
  EXPECT_EQ(reqs[3].target, "/api/info");
  EXPECT_FALSE(reqs[3].HasHeader("Content-Type"));
  for (const auto& r : reqs) EXPECT_EQ(r.Header("User-Agent"), "Directory");
}

TEST(ZorvoAPI, IdsThatNameAnotherPathSendNothing) {
  Fixture f;
  for (std::string id : {"a/b", "..", ".", ""}) {
    EXPECT_FALSE(f.api->GetUserCertificate(id)) << id;
    EXPECT_FALSE(f.api->UpdateUserCertificateStatus(id, true)) << id;
    auto del = f.api->DeleteUserCertificates(id);
    ASSERT_FALSE(del) << id;
    EXPECT_EQ(del.error().Text(), "invalid user certificate id \"" + id + "\"");
  }
  EXPECT_EQ(f.server.RequestCount(), 0u);
}

TEST(ZorvoAPI, BaseAddress) {
  struct Case {
    std::string property;
    std::string want_url;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:11081/api/info"},
      {"http://core:1", "http://core:1/api/info"},
      {"http://core:1/", "http://core:1//api/info"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<testing::RecordingClient>();
    auto logger = std::make_shared<LinesLogger>();
    auto api = NewZorvoAPIGeneric(client, *Props({{"zorvo.api", c.property}}), logger);
    ASSERT_TRUE(api->GetInfo());
    ASSERT_EQ(client->requests.size(), 1u);
    EXPECT_EQ(client->requests[0].url, c.want_url);
    auto base = c.want_url.substr(0, c.want_url.size() - std::string("/api/info").size());
    EXPECT_TRUE(
        logger->Lines().at(0).ends_with("ZorvoService: zorvo api created, host-url: " + base))
        << logger->Lines().at(0);
  }
}

TEST(ZorvoAPI, SelfConsoleGroupInfo) {
  {
    Fixture f;
    f.server.Enqueue(ScriptedResponse::Text(404, "not here"));
    auto r = f.api->GetSelfConsoleGroupInfo(Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(f.logger->Lines().back().ends_with(
        "failed to get self console group info, status: 404, body: not here, err: <nil>"))
        << f.logger->All();
  }
  {
    Fixture f;
    f.server.Enqueue({204, {{"Content-Type", "application/json"}}, ""});
    auto r = f.api->GetSelfConsoleGroupInfo(Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, ConsoleGroupInfo{});
  }
  {
    Fixture f;
    f.server.Enqueue(ScriptedResponse::Json(
        200,
        R"({"role":"SHADOW","sysId":7,"roleAttributes":{"takeoverActive":true,"adoptedAt":"2024-05-06T07:08:09.5-07:00"}})"));
    auto r = f.api->GetSelfConsoleGroupInfo(Context::Background());
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->sys_id, 7);
    EXPECT_TRUE(IsShadowTakeover(*r));
    EXPECT_EQ((*r)->role_attributes.adopted_at.value.String(), "2024-05-06T07:08:09.500-07:00");
  }
}

TEST(ZorvoAPI, TransportFailures) {
  {
    Fixture f(milliseconds(200));
    f.server.Enqueue(ScriptedResponse::Stall());
    auto r = f.api->GetInfo();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Text();
  }
  {
    Fixture f;
    f.server.Stop();  // nothing listens any more
    auto r = f.api->GetSelfConsoleGroupInfo(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Get \"" + f.server.BaseUrl() +
                                             "/api/consoleGroups/self\": "));
    EXPECT_TRUE(f.logger->Lines().back().find("[GetSelfConsoleGroupInfo] Get ") !=
                std::string::npos);
  }
  {
    Fixture f(seconds(60));
    f.server.Enqueue(ScriptedResponse::Stall());
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto pending =
        std::async(std::launch::async, [&, c = ctx] { return f.api->GetSelfConsoleGroupInfo(c); });
    ASSERT_TRUE(f.server.WaitForRequests(1));
    cancel();
    ASSERT_EQ(pending.wait_for(seconds(10)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Cancelled()));
  }
}

TEST(ZorvoAPI, Decoding) {
  {
    Fixture f;
    f.server.Enqueue(ScriptedResponse::Json(200, R"({"country":"DE"})"));
    auto r = f.api->GetInfo();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("country"), std::string::npos) << r.error().Text();
  }
  {
    Fixture f;  // nested members are typed too
    f.server.Enqueue(ScriptedResponse::Json(200, R"({"wans":[{"port":"80"}]})"));
    EXPECT_FALSE(f.api->GetInfo());
  }
  {
    Fixture f;  // absent members decode to their zero values
    f.server.Enqueue(ScriptedResponse::Json(
        200, R"({"hardware":{"shortname":"UCK"},"uptime":1.5,"unknown":{}})"));
    auto r = f.api->GetInfo();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetDeviceType(), "UCK");
    EXPECT_TRUE(r->wans.empty());
    EXPECT_EQ(r->country, 0);
  }
  {
    Fixture f;  // not JSON: nothing is read
    f.server.Enqueue(ScriptedResponse::Text(200, R"({"hardware":{"shortname":"UCK"}})"));
    auto r = f.api->GetInfo();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetDeviceType(), "");
  }
  {
    Fixture f;
    f.server.Enqueue(ScriptedResponse::Json(200, std::string("[") + kCertJson + "]"));
    auto r = f.api->GetUserCertificates();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    const auto& c = (*r)[0];
    EXPECT_EQ(c.version, 3);
    EXPECT_TRUE(c.active);
    EXPECT_EQ(c.valid_from.value.OffsetSeconds(), 7200);
    EXPECT_EQ(c.valid_from.value.Nanos(), 123456789);
    EXPECT_EQ(c.valid_to.value.String(), "2025-01-02T03:04:05.000Z");
    EXPECT_TRUE(c.issuer.IsNull());
    EXPECT_TRUE(c.created_at.value.IsUnset());
  }
  {
    Fixture f;  // null: no certificates
    f.server.Enqueue(ScriptedResponse::Json(200, "null"));
    auto r = f.api->GetUserCertificates();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {
    Fixture f;  // a time that is not RFC 3339
    f.server.Enqueue(ScriptedResponse::Json(200, R"({"valid_to":"2025-01-02 03:04:05"})"));
    EXPECT_FALSE(f.api->GetUserCertificate("c1"));
  }
}

TEST(ZorvoAPI, CertificateKeysNeverReachTheLog) {
  Fixture f;
  f.server.Enqueue(ScriptedResponse::Json(500, kCertJson));
  f.server.Enqueue(ScriptedResponse::Text(
      500, "-----BEGIN RSA PRIVATE KEY-----\nSECRETKEYBYTES\n-----END RSA PRIVATE KEY-----"));
  f.server.Enqueue(ScriptedResponse::Json(201, kCertJson));
  EXPECT_FALSE(f.api->UpdateUserCertificateStatus("c1", true));
  EXPECT_FALSE(f.api->GetUserCertificate("c1"));
  EXPECT_FALSE(f.api->UpdateUserCertificateStatus("c1", true));
  auto all = f.logger->All();
  EXPECT_EQ(all.find("SECRETKEYBYTES"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("key":"******")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("fingerprint":"ab")"), std::string::npos) << all;
}

TEST(ZorvoInfo, DefaultWanIp) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> wans;  // type, ipv4
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"WAN", ""}, {"WAN2", "203.0.113.5"}}, "203.0.113.5"},
      {{{"WAN", "198.51.100.1"}, {"WAN", "198.51.100.2"}}, "198.51.100.2"},
      {{{"WAN", "198.51.100.1"}, {"WAN", ""}, {"WAN2", "203.0.113.5"}}, "203.0.113.5"},
      {{{"WAN2", "203.0.113.5"}, {"WAN", "198.51.100.1"}}, "198.51.100.1"},
      {{{"LAN", "192.168.1.1"}}, ""},
  };
  for (const auto& c : cases) {
    ZorvoInfo info;
    for (const auto& [type, ip] : c.wans) info.wans.push_back({.ipv4 = ip, .type = type});
    EXPECT_EQ(info.DefaultWanIp(), c.want);
  }
}

TEST(ZorvoInfo, DefaultLanIp) {
  struct Case {
    std::map<std::string, std::vector<std::string>> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {{{"br0", {"192.168.1.1", "192.168.1.2"}}, {"br1", {"10.0.0.1"}}}, "192.168.1.1"},
      {{{"br1", {"10.0.0.1"}}}, "10.0.0.1"},
      {{{"br0", {}}, {"br1", {"10.0.0.1"}}}, "10.0.0.1"},
      {{{"eth0", {"172.16.0.1"}}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ZorvoInfo info;
    for (const auto& [name, addrs] : c.interfaces) {
      for (const auto& a : addrs) info.network.interfaces.by_name[name].push_back({.address = a});
      info.network.interfaces.by_name[name];
    }
    EXPECT_EQ(info.DefaultLanIp(), c.want);
  }
}

TEST(ZorvoInfo, StrovanModelsComeFromTheProperty) {
  HttpTestServer server;
  auto api = NewZorvoAPIGeneric(http::NewClient(),
                                *Props({{"zorvo.api", server.BaseUrl()},
                                        {std::string(kStrovanModelsKey), "UNVXPRO, UNVXMAX"}}),
                                std::make_shared<LinesLogger>());
  for (auto [model, want] : {std::pair{"UNVXMAX", true}, {"UNVXPRO", true}, {"UCKG2", false}}) {
    server.Enqueue(
        ScriptedResponse::Json(200, std::string(R"({"hardware":{"shortname":")") + model + "\"}}"));
    auto info = api->GetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IsStrovanSeries(), want) << model;
  }
  ZorvoInfo empty;  // no list configured: never
  EXPECT_FALSE(empty.IsStrovanSeries());
}

TEST(ConsoleGroupInfo, Predicates) {
  struct Case {
    std::string role;
    bool takeover, failed_over;
    std::string status, connected;
    // primary, shadow, in shadow mode, takeover, shadow takeover, not ready, disconnected,
    // connected
    std::array<bool, 8> want;
  };
  const Case cases[] = {
      {"SHADOW", true, false, "", "", {false, true, true, true, true, false, false, false}},
      {"shadow", true, false, "", "", {false, false, false, true, false, false, false, false}},
      {"PRIMARY",
       false,
       true,
       "notReady",
       "CONNECTED",
       {true, false, true, true, false, true, false, true}},
      {"",
       false,
       false,
       "ready",
       "DISCONNECTED",
       {false, false, false, false, false, false, true, false}},
  };
  for (const auto& c : cases) {
    ConsoleGroupInfo g;
    g.role = c.role;
    g.console_status = c.status;
    g.role_attributes.takeover_active = c.takeover;
    g.role_attributes.network_failed_over = c.failed_over;
    g.role_attributes.connected_state = c.connected;
    std::optional<ConsoleGroupInfo> info = g;
    std::array<bool, 8> got = {IsPrimary(info),      IsShadow(info),         IsInShadowMode(info),
                               IsTakeover(info),     IsShadowTakeover(info), IsNotReady(info),
                               IsDisconnected(info), IsConnected(info)};
    EXPECT_EQ(got, c.want) << c.role;
  }
  std::optional<ConsoleGroupInfo> none;
  EXPECT_FALSE(IsPrimary(none) || IsShadow(none) || IsInShadowMode(none) || IsTakeover(none) ||
               IsShadowTakeover(none) || IsNotReady(none) || IsDisconnected(none) ||
               IsConnected(none));
}

TEST(NetworkAPI, EnableAndDisable) {
  struct Case {
    bool enable;
    ScriptedResponse answer;
    std::string want_error;
    std::string want_line;  // "": none
  };
  const Case cases[] = {
      {true, ScriptedResponse::Text(200, "whatever"), "", ""},
      {true, {204, {}, ""}, "WrongStatusCode: 204", "ZorvoService: [EnableDirectConnect] "},
      {false, ScriptedResponse::Text(500, " broken\n"), "WrongStatusCode: 500",
       "ZorvoService: [DisableDirectConnect] broken"},
      {false, ScriptedResponse::Text(201, ""), "WrongStatusCode: 201",
       "ZorvoService: [DisableDirectConnect] "},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    auto logger = std::make_shared<LinesLogger>();
    auto api = NewNetworkAPIGeneric(NewConsoleHttpClient(), server.BaseUrl(), logger);
    server.Enqueue(c.answer);
    auto s = c.enable ? api->EnableDirectConnect() : api->DisableDirectConnect();
    EXPECT_EQ(s ? "" : s.error().Text(), c.want_error);
    auto lines = logger->Lines();
    ASSERT_EQ(lines.size(), c.want_line.empty() ? 1u : 2u) << logger->All();
    if (!c.want_line.empty()) {
      EXPECT_TRUE(lines[1].starts_with("warning ")) << lines[1];
      EXPECT_TRUE(lines[1].ends_with(c.want_line)) << lines[1];
    }
    auto req = server.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, std::string("/v2/api/site/default/settings/mgmt/direct_connect/") +
                              (c.enable ? "enable" : "disable"));
    EXPECT_EQ(req.Header("User-Agent"), "Directory");
  }
}

TEST(NetworkAPI, NothingListeningGivesTheErrorAndNoLine) {
  auto logger = std::make_shared<LinesLogger>();
  std::string url;
  {
    HttpTestServer server;
    url = server.BaseUrl();
  }
  auto api = NewNetworkAPIGeneric(NewConsoleHttpClient(), url, logger);
  auto s = api->EnableDirectConnect();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("Post \"" + url)) << s.error().Text();
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_TRUE(logger->Lines()[0].ends_with("zorvo api created, host-url: " + url));
  auto def =
      NewNetworkAPIGeneric(NewConsoleHttpClient(), std::string(kNetworkApplicationUrl), logger);
  EXPECT_TRUE(logger->Lines().back().ends_with("host-url: http://127.0.0.1:8081"));
}

}  // namespace
}  // namespace tavix::rest
