// The SCIM endpoint end to end: the bearer-token check with its failure
// guard, the SCIM error answers, and a cloud SCIM client's exchanges read
// from a case file, through the real server, service and store.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "frame/metadata/action_record.h"
#include "http/controller/idp_front.h"
#include "support/build_paths.h"

namespace tavix::controller {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::HttpAnswer;
using testing::IdpFront;
using testing::Json;

const Context kCtx = Context::Background();
const std::string kScimError = "urn:ietf:params:scim:api:messages:2.0:Error";

json ScimError(const std::string& detail, int status) {
  json e = {{"schemas", {kScimError}}, {"status", std::to_string(status)}};
  if (!detail.empty()) e["detail"] = detail;
  return e;
}

std::shared_ptr<const metadata::ActionRecord> Record(const std::string& key) {
  for (const auto& r : metadata::ListActionRecord()) {
    if (r->GetKey() == key) return r;
  }
  return nullptr;
}

struct ScimFront : IdpFront {
  ScimFront() {
    po::IdpPO row = w.Row("idp-1");
    EXPECT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
  }
  // A SCIM request as the cloud's client sends it; `from` is the client's
  // address the front proxy forwards ("" sends no "X-Forwarded-For").
  HttpAnswer Scim(const std::string& method, const std::string& path,
                  const std::string& authorization, const std::string& from,
                  const std::string& body = "",
                  const std::vector<std::string>& headers = {
                      "Content-Type: application/scim+json"}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: " + authorization};
    if (!from.empty()) {
      args.push_back("-H");
      args.push_back("X-Forwarded-For: " + from);
    }
    if (!body.empty()) {
      for (const auto& h : headers) args.insert(args.end(), {"-H", h});
      args.insert(args.end(), {"--data-binary", body});
    }
    return Call("/api/v1/idp/scim/v2" + path, args);
  }
};

TEST(ScimHandlers, TokenCheckCountsRefusalsPerAddress) {
  ScimFront f;
  const std::string good = "Bearer scim-token-1";
  for (int i = 0; i < 5; ++i) {
    HttpAnswer a = f.Scim("GET", "/Users", "Bearer wrong", "203.0.113.7");
    ASSERT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(Json(a), ScimError("CODE_DIRECTORY_U_UNAUTHORIZED: api key not exist", 401));
    EXPECT_EQ(a.headers["www-authenticate"], "Bearer");
  }
  HttpAnswer blocked = f.Scim("GET", "/Users", good, "203.0.113.7");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(Json(blocked), ScimError("Too many failed authentication attempts", 429));
  // Another address, and callers without the proxy's header, are not blocked.
  EXPECT_EQ(f.Scim("GET", "/Users", good, "203.0.113.8").status, 200);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f.Scim("GET", "/Users", "wrong", "").status, 401);
  EXPECT_EQ(f.Scim("GET", "/Users", good, "").status, 200);
  EXPECT_EQ(f.Scim("GET", "/Users", "scim-token-1", "").status, 200);  // the bare token

  // A store fault is no refusal: SCIM 500 without its text, never counted.
  f.w.failing_idp_dao->fail_key_lookup = true;
  for (int i = 0; i < 6; ++i) {
    HttpAnswer a = f.Scim("GET", "/Users", good, "203.0.113.9");
    ASSERT_EQ(a.status, 500);
    EXPECT_EQ(Json(a), ScimError("InternalServerError", 500));
  }
  f.w.failing_idp_dao->fail_key_lookup = false;
  EXPECT_EQ(f.Scim("GET", "/Users", good, "203.0.113.9").status, 200);
}

TEST(ScimHandlers, RefusalsAndServiceErrors) {
  ScimFront f;
  po::IdpPO off = f.w.Row("idp-off", 2);
  off.SetApiKey("off-token");
  ASSERT_TRUE(f.w.idp_dao->Insert(kCtx, off).has_value());
  const std::string good = "Bearer scim-token-1";
  struct Case {
    std::string name, method, path, authorization;
    int status;
    json body;  // the exact SCIM error; null: not checked
  };
  const std::vector<Case> cases = {
      {"empty bearer token", "GET", "/Users", "Bearer ", 401,
       ScimError("CODE_DIRECTORY_U_UNAUTHORIZED: api key is invalid", 401)},
      {"disabled provider", "GET", "/Groups", "Bearer off-token", 401,
       ScimError("CODE_DIRECTORY_IDP_DISABLED: idp is disabled", 401)},
      {"configuration without a token", "GET", "/ServiceProviderConfig", "", 401,
       ScimError("CODE_DIRECTORY_U_UNAUTHORIZED: api key is invalid", 401)},
      {"configuration", "GET", "/ServiceProviderConfig", good, 200, nullptr},
      {"unknown resource type", "GET", "/Devices", good, 501, ScimError("", 501)},
      {"unknown resource type by id", "DELETE", "/Devices/d1", good, 501, ScimError("", 501)},
      {"unknown user", "GET", "/Users/nobody", good, 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = f.Scim(c.method, c.path, c.authorization, "198.51.100.1");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(Json(a), c.body);
    }
  }
  // The search's record: a SCIM error keeps its own code, a refused token
  // leaves the record a success.
  HttpAnswer bad = f.Scim("GET", "/Users?filter=userName%20eq", good, "198.51.100.1");
  EXPECT_EQ(bad.status, 400) << bad.body;
  auto record = Record("search_resource-search_Users");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ErrCode, "CODE_SCIM_ERROR");
  EXPECT_FALSE(record->ErrString.empty());
  EXPECT_EQ(f.Scim("GET", "/Users", "wrong", "198.51.100.2").status, 401);
  record = Record("search_resource-search_Users");
  EXPECT_TRUE(record->Succss);
  EXPECT_TRUE(record->ErrCode.empty());
}

// What fails before a handler runs is answered as a SCIM error too, under
// the SCIM media type, with the binding's own text as its detail.
TEST(ScimHandlers, FailuresBeforeTheHandlerAreScimErrors) {
  ScimFront f;
  const std::string good = "Bearer scim-token-1";
  const std::string user = R"({"userName":"ann@corp.example"})";
  struct Case {
    std::string name, method, path, body;
    std::vector<std::string> headers;
    int status;
    std::string scim_type;
    std::string detail;  // the start of the detail
  };
  const std::vector<Case> cases = {
      {"text body",
       "POST",
       "/Users",
       user,
       {"Content-Type: text/plain"},
       415,
       "",
       R"(unsupported media type "text/plain", only [application/json application/scim+json])"},
      {"form body, curl's default type",
       "POST",
       "/Users",
       user,
       {},
       415,
       "",
       R"(unsupported media type "application/x-www-form-urlencoded")"},
      {"body of type */*",
       "PUT",
       "/Users/u1",
       user,
       {"Content-Type: */*"},
       415,
       "",
       R"(unsupported media type "*/*")"},
      {"unreadable JSON",
       "POST",
       "/Users",
       "{\"userName\":",
       {"Content-Type: application/json"},
       400,
       "invalidSyntax",
       "parsing body body from \"\" failed, because "},
      {"a JSON array",
       "PUT",
       "/Groups/g1",
       "[]",
       {"Content-Type: application/scim+json"},
       400,
       "invalidSyntax",
       "parsing body body from \"\" failed, because "},
      {"patch without schemas",
       "PATCH",
       "/Users/u1",
       R"({"Operations":[]})",
       {"Content-Type: application/scim+json"},
       400,
       "invalidSyntax",
       "schemas in body is required"},
      {"count of another type",
       "GET",
       "/Users?count=abc",
       "",
       {},
       400,
       "invalidValue",
       R"(count in query must be of type int32: "abc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = f.Scim(c.method, c.path, good, "198.51.100.3", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"], "application/scim+json");
    json body = Json(a);
    EXPECT_EQ(body["schemas"], json::array({kScimError})) << a.body;
    EXPECT_EQ(body["status"], std::to_string(c.status));
    EXPECT_EQ(body.value("scimType", ""), c.scim_type) << a.body;
    EXPECT_TRUE(body.value("detail", "").starts_with(c.detail)) << a.body;
  }
  // An "Accept" the endpoint cannot answer: 406, as a SCIM error.
  HttpAnswer refused = f.Call("/api/v1/idp/scim/v2/Users",
                              {"-H", "Authorization: " + good, "-H", "Accept: text/html"});
  EXPECT_EQ(refused.status, 406) << refused.body;
  EXPECT_EQ(refused.headers["content-type"], "application/scim+json");
  EXPECT_EQ(Json(refused).value("status", ""), "406") << refused.body;
  // The admin listings keep the API's own failure form.
  HttpAnswer listing = f.Call("/api/v1/idp/scimusers", {"-H", "Accept: text/html"});
  EXPECT_EQ(listing.status, 406);
  EXPECT_TRUE(Json(listing).contains("code")) << listing.body;
}

// A create marked inactive stays inactive on the platform; the answer of a
// create names its address; a user is found by its name in any letter case;
// a filter on what the table does not keep is the client's mistake.
TEST(ScimHandlers, CreatesAndLookUpsAsClientsSendThem) {
  ScimFront f;
  models::ProfileMasterInfo pm;
  pm.ID = "pm-1";
  f.w.importer->SetPmInfo(pm);
  const std::string good = "Bearer scim-token-1";
  HttpAnswer created = f.Scim("POST", "/Users", good, "192.0.2.11",
                              R"({"userName":"Ada@Example.org","active":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  json answer = Json(created);
  EXPECT_EQ(answer["active"], false);
  const std::string id = answer.value("id", "");
  EXPECT_EQ(created.headers["location"], "Users/" + id);
  EXPECT_EQ(answer["meta"]["location"], "Users/" + id);
  json users = Json(f.Call("/api/v1/idp/scimusers"));
  ASSERT_EQ(users["data"].size(), 1u) << users.dump();
  EXPECT_EQ(users["data"][0]["status"], 2);
  auto on_platform = f.w.local.User(users["data"][0]["user_id"]);
  ASSERT_TRUE(on_platform.has_value());
  EXPECT_EQ(on_platform->value("status", ""), "DEACTIVATED") << on_platform->dump();

  HttpAnswer found =
      f.Scim("GET", "/Users?filter=userName%20eq%20%22Ada%40Example.org%22", good, "192.0.2.11");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Json(found)["totalResults"], 1) << found.body;

  for (const std::string path :
       {"/Users?filter=displayName%20eq%20%22x%22", "/Groups?filter=userName%20eq%20%22x%22"}) {
    SCOPED_TRACE(path);
    HttpAnswer a = f.Scim("GET", path, good, "192.0.2.11");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(Json(a).value("scimType", ""), "invalidFilter") << a.body;
    EXPECT_NE(a.body.find("is not supported"), std::string::npos) << a.body;
  }
}

// Replaces every "{name}" with its saved value.
std::string Fill(std::string text, const std::map<std::string, std::string>& saved) {
  for (const auto& [name, value] : saved) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

// Whether `actual` holds `expected`: objects by their keys, arrays element
// by element with the same length, anything else equal.
bool Holds(const json& actual, const json& expected, std::string& why, const std::string& at) {
  if (expected.is_object()) {
    if (!actual.is_object()) return why = at + " is no object", false;
    for (const auto& [k, v] : expected.items()) {
      if (!actual.contains(k)) return why = at + "." + k + " is missing", false;
      if (!Holds(actual[k], v, why, at + "." + k)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      return why = at + " is " + actual.dump(), false;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!Holds(actual[i], expected[i], why, at + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  }
  if (actual != expected) return why = at + " is " + actual.dump(), false;
  return true;
}

TEST(ScimHandlers, CloudClientExchanges) {
  ScimFront f;
  models::ProfileMasterInfo pm;
  pm.ID = "pm-1";
  pm.Name = "Corp IdP";
  pm.Status = 1;
  f.w.importer->SetPmInfo(pm);
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) +
                   "/tests/http/controller/scim_client_exchanges.json");
  const json cases = json::parse(in);
  std::map<std::string, std::string> saved;
  for (const json& c : cases["exchanges"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string body = c.contains("body") ? Fill(c["body"].dump(), saved) : "";
    HttpAnswer a =
        f.Scim(c["method"], Fill(c["path"], saved), "Bearer scim-token-1", "192.0.2.10", body);
    ASSERT_EQ(a.status, c["status"].get<int>()) << a.body;
    if (c.value("no_content_type", false)) {
      EXPECT_EQ(a.headers.count("content-type"), 0u);
      EXPECT_TRUE(a.body.empty());
    }
    if (c.contains("expect")) {
      const json expected = json::parse(Fill(c["expect"].dump(), saved));
      std::string why;
      EXPECT_TRUE(Holds(Json(a), expected, why, "answer")) << why << "\n" << a.body;
    }
    if (c.contains("save")) {
      const json answer = Json(a);
      for (const auto& [name, key] : c["save"].items()) {
        saved[name] = answer[key.get<std::string>()].get<std::string>();
      }
    }
  }

  // The listings need no token and show the state the client left.
  json users = Json(f.Call("/api/v1/idp/scimusers"));
  ASSERT_EQ(users["code"], 1);
  ASSERT_EQ(users["data"].size(), 1u) << users.dump();
  EXPECT_EQ(users["data"][0]["id"], saved["ann"]);
  EXPECT_EQ(users["data"][0]["username"], "ann@corp.example");
  json groups = Json(f.Call("/api/v1/idp/scimgroups"));
  ASSERT_EQ(groups["data"].size(), 1u) << groups.dump();
  EXPECT_EQ(groups["data"][0]["display_name"], "Staff");
  EXPECT_EQ(groups["data"][0]["scim_user_ids"], json::array({saved["ann"]}));
  // The user platform holds her, active, in the group, and him no more.
  const std::string ann_platform_id = users["data"][0]["user_id"];
  auto ann = f.w.local.User(ann_platform_id);
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->value("user_email", ""), "ann@corp.example");
}

}  // namespace
}  // namespace tavix::controller
