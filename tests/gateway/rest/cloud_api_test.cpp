#include "gateway/rest/cloud_api.h"

#include <gtest/gtest.h>

#include "rest_test_support.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace tavix::rest {
namespace TAVIX_TEST_UNIT {

using tavix::testing::HttpTestServer;
using tavix::testing::ScriptedResponse;
using testing::LinesLogger;

constexpr char kBearer[] = "BEARER-SECRET-1";
constexpr char kAccess[] = "ACCESS-SECRET-2";
constexpr char kRefresh[] = "REFRESH-SECRET-3";

std::string FetchBody(const std::string& code, const std::string& token_json) {
  return R"({"code":")" + code +
         R"(","msg":"m","data":{"msg":"granted","source":"google","state":"s1","status":2,"token":)" +
         token_json + "}}";
}
std::string TokenJson() {
  return std::string(R"({"access_token":")") + kAccess +
         R"(","expires_in":3599,"refresh_token":")" + kRefresh + R"(","scope":"dir"})";
}

struct Fixture {
  explicit Fixture(std::string token = kBearer, std::string suffix = "")
      : server({Pki().localhost.cert_file.string(), Pki().localhost.key_file.string()}) {
    api = NewStandardCloudAPI(
        std::move(token), logger,
        {.base_url = server.BaseUrl() + suffix, .ca_file = Pki().ca.ca_file().string()});
  }
  static const tavix::testing::TestPki& Pki() { return tavix::testing::SharedTestPki(); }
  HttpTestServer server;
  std::shared_ptr<LinesLogger> logger = std::make_shared<LinesLogger>("Import");
  std::unique_ptr<StandardCloudAPI> api;
};

TEST(StandardCloudAPI, EnvelopeAndStatusRules) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string want_error;  // "" : success
    std::string want_line;   // the ending of the last log line
  };
  const Case cases[] = {
      {"success",
       ScriptedResponse::Json(200, R"({"code":"SUCCESS","data":"https://auth.example/x"})"), "",
       R"(GetImportAuthorize res: {"code":"SUCCESS","msg":"","data":"https://auth.example/x"})"},
      {"lower-case code", ScriptedResponse::Json(200, R"({"code":"success","msg":"not granted"})"),
       "not granted",
       R"(GetImportAuthorize failed, res: {"code":"success","msg":"not granted","data":""})"},
      {"blank 500", ScriptedResponse::Text(500, " \n\t "), "",
       "GetImportAuthorize failed, res: 500, "},
      {"201 is no success", ScriptedResponse::Json(201, R"( {"code":"SUCCESS","data":"x"} )"),
       R"({"code":"SUCCESS","data":"x"})",
       R"(GetImportAuthorize failed, res: 201, {"code":"SUCCESS","data":"x"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.Enqueue(c.answer);
    auto r = f.api->GetImportAuthorize("google", "s1");
    if (c.name == std::string("success")) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, "https://auth.example/x");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
    }
    auto lines = f.logger->Lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().ends_with(c.want_line)) << c.name << ": " << lines.back();
  }
  Fixture f;  // a 200 answer that is no envelope
  f.server.Enqueue(ScriptedResponse::Json(200, "[1]"));
  EXPECT_FALSE(f.api->GetImportAuthorize("google", "s1"));
}

TEST(StandardCloudAPI, FetchAndRefresh) {
  Fixture f;
  f.server.Enqueue(ScriptedResponse::Json(200, FetchBody("SUCCESS", "null")));
  f.server.Enqueue(ScriptedResponse::Json(200, FetchBody("SUCCESS", TokenJson())));
  auto none = f.api->FetchImportAuthorize("s 1&x");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->token.has_value());
  EXPECT_EQ(none->status, 2);
  auto refreshed = f.api->RefreshImportAuthorize("google", kRefresh);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  ASSERT_TRUE(refreshed->token.has_value());
  EXPECT_EQ(refreshed->token->access_token, kAccess);
  EXPECT_EQ(refreshed->token->expires_in, 3599);

  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/directory/oauth/fetch?state=s%201%26x");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/v1/directory/oauth/refresh?source=google");
  EXPECT_EQ(reqs[1].body, std::string(R"({"refresh_token":")") + kRefresh + "\"}");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("User-Agent"), "TavixDirectory/0.0.1+20/20");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kBearer);
  }
  EXPECT_TRUE(f.logger->Lines().back().ends_with(
      R"(RefreshImportAuthorize, res: {"code":"SUCCESS","msg":"m","data":{"msg":"granted","source":"google","state":"s1","status":2,"token":null}})"))
      << f.logger->All();
}

TEST(StandardCloudAPI, AddressAndToken) {
  {
    Fixture f("", "//");  // trailing "/" dropped; no token, no header
    f.server.Enqueue(ScriptedResponse::Json(200, R"({"code":"SUCCESS","data":"u"})"));
    ASSERT_TRUE(f.api->GetImportAuthorize("microsoft entra", "a/b"));
    auto req = f.server.Requests().at(0);
    EXPECT_EQ(req.target, "/api/v1/directory/oauth/authorize?source=microsoft%20entra&state=a%2Fb");
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"", "cloud identity API address is not set (property \"cloud_identity.api\")"},
      {"http://127.0.0.1:1",
       "cloud identity API address must start with \"https://\" (property \"cloud_identity.api\")"},
  };
  for (const auto& c : cases) {
    auto api = NewStandardCloudAPI(kBearer, std::make_shared<LinesLogger>(), {.base_url = c.base});
    auto r = api->FetchImportAuthorize("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto props = testing::Props({{"cloud_identity.api", "https://cloud.example/"}});
  EXPECT_EQ(CloudApiOptionsFromProps(*props).base_url, "https://cloud.example/");
}

TEST(StandardCloudAPI, TlsTrustAndName) {
  const auto& pki = tavix::testing::SharedTestPki();
  HttpTestServer other({pki.other_name.cert_file.string(), pki.other_name.key_file.string()});
  auto logger = std::make_shared<LinesLogger>();
  auto wrong_name = NewStandardCloudAPI(
      kBearer, logger, {.base_url = other.BaseUrl(), .ca_file = pki.ca.ca_file().string()});
  EXPECT_FALSE(wrong_name->FetchImportAuthorize("s"));
  Fixture f;
  auto untrusted = NewStandardCloudAPI(kBearer, logger, {.base_url = f.server.BaseUrl()});
  EXPECT_FALSE(untrusted->FetchImportAuthorize("s"));
  EXPECT_EQ(other.RequestCount() + f.server.RequestCount(), 0u);
}

TEST(StandardCloudAPI, TokensNeverReachTheLog) {
  Fixture f;
  f.server.Enqueue(ScriptedResponse::Json(200, FetchBody("SUCCESS", TokenJson())));
  f.server.Enqueue(ScriptedResponse::Json(200, FetchBody("DENIED", TokenJson())));
  f.server.Enqueue(ScriptedResponse::Json(500, FetchBody("ERR", TokenJson())));
  f.server.Enqueue(ScriptedResponse::Json(200, FetchBody("SUCCESS", TokenJson())));
  EXPECT_TRUE(f.api->FetchImportAuthorize("s"));
  EXPECT_FALSE(f.api->FetchImportAuthorize("s"));
  auto refused = f.api->RefreshImportAuthorize("google", kRefresh);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(f.api->RefreshImportAuthorize("google", kRefresh));
  auto all = f.logger->All() + refused.error().Text();
  EXPECT_EQ(f.logger->Lines().size(), 4u) << all;
  for (const char* secret : {kBearer, kAccess, kRefresh}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

}  // namespace
}  // namespace tavix::rest
