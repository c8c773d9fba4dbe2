/*
 * Checks the SCIM records in both directions. Golden cases build a record and compare its text,
 * while validation cases read a body through Failures and compare the flattened codes and
 * messages. Much of it concerns records that combine a free attribute map with fixed members: on
 * writing, the fixed members replace map entries of the same name, and on reading, the map
 * receives all members of the body. How numbers are kept also depends on the type read, which the
 * patch test shows.
 */
#include <gtest/gtest.h>

#include <functional>

#include "data/apitypes/scim.h"
#include "record_checks.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

// Serves as a map key and as a schema entry. Both hold std::string, so each use converts the view
// explicitly.
constexpr std::string_view kEnterprise =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

TEST(ScimRecordsTest, GoldenJson) {
  const Golden cases[] = {
      {"resource with an empty map",
       [] {
         ResourceResponse r;
         r.ID = "s1";
         return Encode(r);
       },
       R"({"externalId":"","id":"s1","meta":null,"schemas":null})"},
      {"attributes first, in byte order, then the fixed members",
       [] {
         ResourceResponse r;
         // The map is written sorted, active before userName, and only then come the fixed
         // members. The result as a whole is therefore not sorted: externalId follows userName.
         r.ResourceAttributes = Any::Object{{"userName", "a@example.com"}, {"active", true}};
         r.ID = "s1";
         r.Meta = Meta{DateTime::FromUnix(0), DateTime::FromUnix(60), "/Users/s1", "User"};
         r.Schemas = std::vector<std::string>{"urn:ietf:params:scim:schemas:core:2.0:User"};
         return Encode(r);
       },
       R"({"active":true,"userName":"a@example.com","externalId":"","id":"s1",)"
       R"("meta":{"created":"1970-01-01T00:00:00.000Z","lastModified":"1970-01-01T00:01:00.000Z",)"
       R"("location":"/Users/s1","resourceType":"User"},)"
       R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:User"]})"},
      {"a map member named like a fixed member is not written twice",
       [] {
         ResourceResponse r;
         // The fixed members win even when unset: the map's empty schemas list is dropped and null
         // is written. The comparison is exact in letter case, so ID stays beside id.
         r.ResourceAttributes = Any::Object{{"id", "stale"}, {"schemas", Any::Array{}}, {"ID", 1}};
         r.ID = "s1";
         return Encode(r);
       },
       R"({"ID":1,"externalId":"","id":"s1","meta":null,"schemas":null})"},
      {"patch keeps only its fields once",
       [] {
         Patch p;
         // Operations is in the map but not set in the record, so the text shows the record's null
         // and not the map's [].
         p.ResourceAttributes = Any::Object{{"Operations", Any::Array{}}, {"x", 1}};
         p.Schemas = std::vector<std::string>{};
         return Encode(p);
       },
       R"({"x":1,"Operations":null,"schemas":[]})"},
      {"service provider configuration",
       [] {
         ServiceProviderConfig c;
         // The key shows up twice in the text because the outer member holds a record whose list
         // has the same name.
         c.AuthenticationSchemes = AuthenticationSchemes{
             std::vector<Ref<AuthenticationScheme>>{AuthenticationScheme{"", "", "OAuth", ""}}};
         c.Bulk = BulkSupported{0, 0, false};
         c.Patch = Supported{true};
         // A present record with nothing set writes "supported":null, which differs from both
         // false and from a missing record such as etag, written as null.
         c.Sort = Supported{};
         return Encode(c);
       },
       R"({"authenticationSchemes":{"authenticationSchemes":[{"description":"",)"
       R"("documentationUrl":"","name":"OAuth","specUrl":""}]},)"
       R"("bulk":{"maxOperations":0,"maxPayloadSize":0,"supported":false},"changePassword":null,)"
       R"("etag":null,"filter":null,"patch":{"supported":true},"schemas":null,)"
       R"("sort":{"supported":null},"xmlDataFormat":null})"},
      {"group without members",
       [] {
         ScimGroup g;
         g.DisplayName = "Staff";
         return Encode(g);
       },
       R"({"created_at":0,"display_name":"Staff","external_id":"","group_id":"","id":"",)"
       R"("scim_user_ids":null,"updated_at":0})"},
      {"user",
       [] {
         // Positional values follow the declaration: created_at is 1, status is 1 and updated_at
         // is 2.
         return Encode(ScimUser{1, "e1", "s1", 1, 2, "u1", "a@example.com"});
       },
       R"({"created_at":1,"external_id":"e1","id":"s1","status":1,"updated_at":2,)"
       R"("user_id":"u1","username":"a@example.com"})"},
      {"search answer",
       [] {
         SearchResponse s;
         s.Resources = std::vector<Ref<ResourceResponse>>{};
         // The record takes its own constant while the expected text spells it out, so a change to
         // the constant fails the case.
         s.Schemas = std::vector<std::string>{std::string(SearchResponse::kSchemas[0])};
         s.StartIndex = 1;
         return Encode(s);
       },
       R"({"Resources":[],"itemsPerPage":0,)"
       R"("schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"startIndex":1,)"
       R"("totalResults":0})"},
  };
  ExpectGolden(cases);
}

TEST(ScimRecordsTest, ExtensionMembersWriteMergedAndReadBack) {
  ResourceResponse r;
  r.ResourceAttributes = Any::Object{
      {"userName", "a@example.com"},
      {"name", Any::Object{{"givenName", "Ann"}, {"familyName", "Lee"}}},
      {"emails", Any::Array{Any::Object{{"value", "a@example.com"}, {"primary", true}}}},
      {std::string(kEnterprise), Any::Object{{"department", "R&D"}, {"level", 2}}},
  };
  r.ExternalID = "ext";
  r.ID = "s1";
  r.Schemas = std::vector<std::string>{"urn:ietf:params:scim:schemas:core:2.0:User",
                                       std::string(kEnterprise)};
  const std::string json = Encode(r);
  // Position 0 means the text starts with emails, the first map key in byte order, and not with a
  // fixed member.
  EXPECT_EQ(json.find(R"({"emails":)"), 0u) << json;
  EXPECT_NE(json.find(R"("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":)"
                      R"({"department":"R&D","level":2})"),
            std::string::npos);

  auto back = DecodeJSON<ResourceResponse>(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->ID, "s1");
  EXPECT_EQ(back->ExternalID, "ext");
  EXPECT_EQ(back->Schemas, r.Schemas);
  // The map holds every member read, the fixed ones too; written again, the
  // text is the same.
  EXPECT_EQ(back->ResourceAttributes.size(), r.ResourceAttributes.size() + 4);
  // The map was read with float numbers, while the original holds the integer 2 as built in the
  // test, so the original is converted before comparing.
  EXPECT_EQ(back->ResourceAttributes.at(std::string(kEnterprise)),
            r.ResourceAttributes.at(std::string(kEnterprise)).WithFloatNumbers());
  // Holds only because writing skips the map's copies of the fixed members; otherwise each would
  // appear twice.
  EXPECT_EQ(Encode(*back), json);
}

TEST(ScimRecordsTest, PatchReadsTheBodyTwiceWithFloatNumbers) {
  // Exact numbers are asked for, yet the patch must still hold floats: 1.50 is expected as "1.5"
  // below. The key "operations" is in small letters to show that the list is found without regard
  // to letter case.
  auto p = DecodeJSON<Patch>(
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],)"
      R"("operations":[{"op":"replace","path":"active","value":1.50},{"op":"add","value":{"n":10}}]})",
      NumberMode::kExact);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(p->Operations.has_value());
  ASSERT_EQ(p->Operations->size(), 2u);
  // Two steps are needed: the list itself may be unset, and each item is a reference that may be
  // empty.
  const auto& first = *(*p->Operations)[0];
  EXPECT_EQ(first.Op, "replace");
  EXPECT_EQ(first.Path, "active");
  EXPECT_EQ(first.Value.NumberText(), "1.5");
  EXPECT_EQ((*p->Operations)[1]->Path, "");
  // The map keeps the key as the body spelled it, not as the record's field writes it.
  EXPECT_TRUE(p->ResourceAttributes.contains("operations"));
  EXPECT_TRUE(p->ResourceAttributes.contains("schemas"));

  // A create body keeps the numbers as they were sent.
  auto create = DecodeResourceAttributes(R"({"userName":"a","x":1.50,"n":10})");
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->at("x").NumberText(), "1.50");
  // Sorting affects only the keys: 1.50 keeps its trailing zero through the read and the write.
  EXPECT_EQ(*EncodeJSON(*create), R"({"n":10,"userName":"a","x":1.50})");
  EXPECT_TRUE(create->Validate().has_value());
  // A null body counts as one without attributes and gives an empty map, whereas a list is an
  // error.
  EXPECT_TRUE(DecodeResourceAttributes("null")->empty());
  EXPECT_FALSE(DecodeResourceAttributes("[1]").has_value());
  EXPECT_FALSE(DecodeJSON<Patch>(R"({"Operations":{"op":"add"}})").has_value());
}

TEST(ScimRecordsTest, Validation) {
  struct Case {
    const char* name;
    std::function<std::vector<Failure>()> failures;
    // Expected failures as pairs of code and full message, in the order they are reported. An
    // empty list means the body is valid.
    std::vector<std::pair<int, std::string>> want;
  };
  const std::string user_or_group = "in body should be one of [User Group]";
  // Going by the messages, 602 is a missing required value and 606 a text outside the allowed
  // list. Messages start with the path to the field, with list positions counted from 0.
  const Case cases[] = {
      {"patch without schemas",
       [] { return Failures<Patch>(R"({"Operations":[{"op":"add"}]})"); },
       {{602, "schemas in body is required"}}},
      {"patch with null schemas",
       [] { return Failures<Patch>(R"({"schemas":null})"); },
       {{602, "schemas in body is required"}}},
      {"patch with an empty list", [] { return Failures<Patch>(R"({"schemas":[]})"); }, {}},
      {"resource type in small letters",
       [] { return Failures<Meta>(R"({"resourceType":"user"})"); },
       {{606, "resourceType " + user_or_group}}},
      {"resource meta",
       [] { return Failures<ResourceResponse>(R"({"meta":{"resourceType":"Users"}})"); },
       {{606, "meta.resourceType " + user_or_group}}},
      {"first failing resource of a search",
       [] {
         // Items 0 and 2 are both wrong, but only item 0 is reported: a list stops at its first
         // failing item. The null between them is not a failure.
         return Failures<SearchResponse>(
             R"({"Resources":[{"meta":{"resourceType":"user"}},null,{"meta":{"resourceType":"x"}}]})");
       },
       {{606, "Resources.0.meta.resourceType " + user_or_group}}},
      {"search schemas listed twice",
       [] {
         // Only membership in the allowed list is checked, so a repeated entry passes.
         return Failures<SearchResponse>(
             R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse",)"
             R"("urn:ietf:params:scim:api:messages:2.0:ListResponse"]})");
       },
       {}},
      {"search schemas with another text",
       [] {
         // Both "x" and the empty text are outside the list, and again only the first, at position
         // 1, is reported.
         return Failures<SearchResponse>(
             R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse","x",""]})");
       },
       {{606,
         "schemas.1 in body should be one of "
         "[urn:ietf:params:scim:api:messages:2.0:ListResponse]"}}},
      {"service provider schemas",
       [] { return Failures<ServiceProviderConfig>(R"({"schemas":[""],"bulk":{}})"); },
       {{606,
         "schemas.0 in body should be one of "
         "[urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig]"}}},
      {"phone number",
       [] { return Failures<PhoneNumber>(R"({"type":"fax"})"); },
       {{606, "type in body should be one of [work mobile other]"},
        {602, "value in body is required"}}},
      {"address without type",
       [] { return Failures<Address>(R"({"country":"NZ"})"); },
       {{602, "type in body is required"}}},
      {"error answer",
       [] { return Failures<ErrorResponse>(R"({"scimType":"bad","status":400})"); },
       {{606,
         "scimType in body should be one of [uniqueness tooMany mutability sensitive "
         "invalidSyntax invalidFilter invalidPath invalidValue invalidVers noTarget]"}}},
  };
  for (const auto& c : cases) {
    auto f = c.failures();
    // Must be an ASSERT: the loop below indexes the expected list by the number of failures found,
    // so unequal sizes could read past its end.
    ASSERT_EQ(f.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].code, c.want[i].first) << c.name;
      EXPECT_EQ(f[i].message, c.want[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::models::testing
