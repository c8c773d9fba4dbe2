// The carried API description: both forms parse, and the served one holds the
// operations, media types, extensions and definitions the service is built on.
#include "api/description/description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include "support/build_paths.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

using nlohmann::ordered_json;

// Binary mode, so no line ending is changed before a comparison byte by byte. A file that can't be
// opened gives an empty string, which then fails the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the list's order, so the same media types in another order give another text. The counts
// below use that text as a key.
std::string Joined(const ordered_json& list) {
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ",") + v.get<std::string>();
  return out;
}

class DescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = LoadDescription();
    // A failed ASSERT in SetUp also skips the test body, so no test runs with an empty
    // description.
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    desc_ = *d;
  }
  // Calls f(method, path, operation) for every operation of a form.
  template <typename F>
  void EachOp(const ordered_json& doc, F f) {
    // Every key below a path is taken for a method. That holds only while no path carries shared
    // entries such as "parameters", which OperationCounts checks.
    for (const auto& [path, item] : doc["paths"].items()) {
      for (const auto& [method, op] : item.items()) f(method, path, op);
    }
  }
  Description desc_;
};

TEST_F(DescriptionTest, ServedBytesAreTheStaticFile) {
  // Equality of bytes, not of parsed content: even a change of blanks or key order in the static
  // file fails here until the carried copy matches again.
  EXPECT_EQ(desc_.served, ReadFile(std::string(TAVIX_SOURCE_DIR) + "/static/swagger.json"));
  const auto& doc = *desc_.served_doc;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The order of the top-level keys counts too, and an additional key would fail the comparison.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath", "paths",
                                            "definitions"}));
  EXPECT_EQ(doc["info"]["description"], "Tavix Identity Directory API");
  EXPECT_EQ(doc["info"]["title"], "Identity Directory API");
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/");
  // Without these at the top level, no defaults apply, and each operation has to state its own
  // media types and tag.
  EXPECT_FALSE(doc.contains("consumes") || doc.contains("produces") || doc.contains("tags") ||
               doc.contains("securityDefinitions"));
}

TEST_F(DescriptionTest, OperationCounts) {
  const auto& doc = *desc_.served_doc;
  EXPECT_EQ(doc["paths"].size(), 67u);
  EXPECT_EQ(doc["definitions"].size(), 82u);

  std::map<std::string, int> methods, groups, scopes, consumes, produces, extensions;
  int ops = 0, with_consumes = 0, with_produces = 0, with_params = 0, with_summary = 0;
  std::set<std::string> ids, deprecated, cloud_sig, vqs;
  // An ASSERT inside the lambda leaves only the lambda. The walk goes on with the next operation,
  // and the totals below then show further failures.
  EachOp(doc, [&](const std::string& method, const std::string& path, const ordered_json& op) {
    ++ops;
    ++methods[method];
    // Exactly one tag per operation, which is why the group counts below add up to the number of
    // operations.
    ASSERT_EQ(op["tags"].size(), 1u) << path;
    ++groups[op["tags"][0].get<std::string>()];
    ASSERT_TRUE(op.contains("operationId") && op.contains("responses")) << path;
    // insert() reports false for an id that is already there, so this proves that the operationIds
    // are unique.
    EXPECT_TRUE(ids.insert(op["operationId"]).second) << op["operationId"];
    // The count and the map are kept side by side, so 61 + 7 + 2 + 1 has to give the 71 operations
    // that list what they consume.
    if (op.contains("consumes")) ++with_consumes, ++consumes[Joined(op["consumes"])];
    if (op.contains("produces")) ++with_produces, ++produces[Joined(op["produces"])];
    if (op.contains("parameters")) ++with_params;
    if (op.contains("summary")) ++with_summary;
    // An operation without the key counts as not deprecated.
    if (op.value("deprecated", false)) deprecated.insert(op["operationId"]);
    if (op.contains("x-scope")) ++scopes[op["x-scope"].get<std::string>()];
    if (op.contains("x-cloud-sig")) {
      // The extension has one permitted value; the set then records which operations carry it.
      EXPECT_EQ(op["x-cloud-sig"], "sig");
      cloud_sig.insert(op["operationId"]);
    }
    if (op.contains("x-check-vqs-need-enabled")) {
      EXPECT_EQ(op["x-check-vqs-need-enabled"], true);
      vqs.insert(op["operationId"]);
    }
  });
  // Parameters shared by a whole path would be counted as a method by EachOp and missed by the
  // parameter count.
  for (const auto& [path, item] : doc["paths"].items()) EXPECT_FALSE(item.contains("parameters")) << path;

  // The methods add up to the same number: 40 + 28 + 7 + 5 + 1 = 81. A new operation changes this
  // total, its method and its group, and usually the media type counts.
  EXPECT_EQ(ops, 81);
  EXPECT_EQ(methods, (std::map<std::string, int>{
                         {"get", 40}, {"post", 28}, {"delete", 7}, {"put", 5}, {"patch", 1}}));
  EXPECT_EQ(groups, (std::map<std::string, int>{{"ldap", 22},
                                                {"import", 18},
                                                {"idp", 14},
                                                {"scim", 9},
                                                {"ad", 4},
                                                {"system", 8},
                                                {"test", 4},
                                                {"zorvo", 1},
                                                {"user", 1}}));
  EXPECT_EQ(with_consumes, 71);
  EXPECT_EQ(with_produces, 70);
  EXPECT_EQ(with_params, 54);
  EXPECT_EQ(with_summary, 23);
  EXPECT_EQ(consumes, (std::map<std::string, int>{{"application/json", 61},
                                                  {"application/json,application/scim+json,*/*", 7},
                                                  {"multipart/form-data", 2},
                                                  {"application/x-www-form-urlencoded", 1}}));
  EXPECT_EQ(produces, (std::map<std::string, int>{{"application/json", 62},
                                                  {"application/json,application/scim+json", 7},
                                                  {"text/plain", 1}}));
  EXPECT_EQ(deprecated, std::set<std::string>{"ListAdOu"});
  EXPECT_EQ(scopes, (std::map<std::string, int>{{"view:directory:ldap-config", 10},
                                                {"edit:directory:ldap-config", 8},
                                                {"view:directory:ldap-import", 9},
                                                {"edit:directory:ldap-import", 8},
                                                {"view:directory:ldap-import-setting", 3},
                                                {"edit:directory:ldap-import-setting", 2},
                                                {"view:directory:oauth-config", 1},
                                                {"edit:directory:oauth-config", 1},
                                                {"edit:directory:oauth-import", 1}}));
  // Compared as whole sets of ids, so moving the mark from one operation to another fails even
  // though the number stays the same.
  EXPECT_EQ(cloud_sig, (std::set<std::string>{"getServiceProviderConfig", "searchViaGet", "getById",
                                              "getIdpSsoURL", "getIdps", "samlSignOn"}));
  EXPECT_EQ(vqs, (std::set<std::string>{"LdapImportNow", "RemoveLdap", "LdapSetup", "UpdateLdapStatus",
                                        "addIdp", "getIdpInit", "updateIdp", "getIdpSsoTestURL",
                                        "SystemRestore"}));
}

TEST_F(DescriptionTest, EnvelopeAnswers) {
  // 55 answers join an envelope with "allOf"; 6 of them are page envelopes.
  int all_of = 0, page = 0;
  EachOp(*desc_.served_doc, [&](const std::string&, const std::string&, const ordered_json& op) {
    const auto& r = op["responses"];
    // Returns from the lambda only, which skips an operation without a 200 answer or without a
    // schema for it.
    if (!r.contains("200") || !r["200"].contains("schema")) return;
    const auto& schema = r["200"]["schema"];
    if (!schema.contains("allOf")) return;
    ++all_of;
    // The envelope is expected as the first member of "allOf". Page envelopes are counted in both
    // numbers, so 49 of the 55 answers join another first member.
    if (schema["allOf"][0]["$ref"] == "#/definitions/StandardPageApiResponse") ++page;
  });
  EXPECT_EQ(all_of, 55);
  EXPECT_EQ(page, 6);
}

TEST_F(DescriptionTest, WorkingFormDiffersInThreeWays) {
  const auto& served = *desc_.served_doc;
  const auto& working = *desc_.working;
  // The 82 served definitions plus two that have a name only in this form: ActuatorHealthDirectory
  // and TestAutoImportOKBodyAllOf1.
  EXPECT_EQ(working["definitions"].size(), 84u);
  EXPECT_EQ(working["definitions"]["ActuatorHealth"]["properties"]["directory"]["$ref"],
            "#/definitions/ActuatorHealthDirectory");
  // The object written inline in the served form must be the very content of the named definition,
  // so that only its place differs.
  EXPECT_EQ(working["definitions"]["ActuatorHealthDirectory"],
            served["definitions"]["ActuatorHealth"]["properties"]["directory"]);
  // Index 1 is the part that follows the envelope; it is a reference here.
  EXPECT_EQ(working["paths"]["/api/v1/admin/test/auto-import"]["get"]["responses"]["200"]["schema"]["allOf"][1]
                   ["$ref"],
            "#/definitions/TestAutoImportOKBodyAllOf1");
  int scim = 0;
  EachOp(working, [&](const std::string&, const std::string&, const ordered_json& op) {
    if (op.contains("consumes") && op["consumes"][0] == "*/*") {
      ++scim;
      EXPECT_EQ(Joined(op["consumes"]), "*/*,application/json,application/scim+json");
    }
  });
  EXPECT_EQ(scim, 7);
  // Nothing else differs: the paths are the same operations.
  EXPECT_EQ(working["paths"].size(), served["paths"].size());
}

// Each call breaks one form and passes the other intact, so the name in the error can only come
// from the broken one.
TEST(DescriptionParseTest, BrokenFormsAreNamed) {
  auto bad = ParseDescription("{", WorkingDescriptionBytes());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("served"), std::string::npos) << bad.error().Text();
  // "{}" is valid JSON, so this shows that a form must also have the expected content and not
  // merely parse.
  auto empty = ParseDescription(ServedDescriptionBytes(), "{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().Text().find("working"), std::string::npos) << empty.error().Text();
}

}  // namespace
}  // namespace tavix::api
