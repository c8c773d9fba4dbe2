// Bodies validated against the two core schemas: the reduced map in the
// schema's spelling, or the SCIM error of the first fault.
#include "idp/scim/schema.h"

#include <gtest/gtest.h>

#include "json.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

using models::Any;
using testing::Json;

// The attribute names are compared as an ordered list, so adding, dropping or moving one in the
// user schema fails here, not just renaming one. The group schema is checked by position: index 0
// must be the required attribute and index 1 the multi-valued "members".
TEST(ScimSchema, CoreSchemas) {
  auto user = CoreUserSchema();
  EXPECT_EQ(user.id, "urn:ietf:params:scim:schemas:core:2.0:User");
  std::vector<std::string> names;
  for (const auto& a : user.attributes) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"userName", "displayName", "name", "externalId",
                                             "nickName", "active", "emails"}));
  auto group = CoreGroupSchema();
  EXPECT_EQ(group.id, "urn:ietf:params:scim:schemas:core:2.0:Group");
  EXPECT_EQ(group.attributes[1].name, "members");
  EXPECT_TRUE(group.attributes[1].multi_valued);
  EXPECT_TRUE(group.attributes[0].required);
}

// Runs Validate on one body per row and reads the variant it returns: an ErrorResponse is matched
// by its scimType, an Any::Object by its content.
TEST(ScimSchema, Validation) {
  struct Case {
    bool user;
    std::string body;
    // A row does not say which of the two it expects. If a body meant to pass is refused, its
    // scimType is compared with the JSON text, and the mismatch prints the body.
    std::string want;  // the reduced map as JSON, or the scimType of the error
  };
  // Keys match without regard to case and come back in the schema's spelling: "DISPLAYNAME"
  // returns as "displayName", while "schemas", "id", "meta" and the unknown "extra" are dropped.
  // Two spellings of one key, such as "userName" and "username", are a duplicate and give
  // invalidSyntax, also inside "name". A null counts as absent, so it fails the required
  // "displayName" but merely drops "nickName". Booleans are strict: "active":"true" is
  // invalidValue.
  const std::vector<Case> cases = {
      // Groups.
      {false, R"({"members":[]})", "invalidValue"},
      {false, R"({"displayName":null})", "invalidValue"},
      {false, R"({"displayName":5})", "invalidValue"},
      {false, R"({"displayName":"G","members":[]})", R"({"displayName":"G","members":[]})"},
      {false, R"({"displayName":"G","members":[{"value":"a","type":"Department"}]})",
       R"({"displayName":"G","members":[{"type":"Department","value":"a"}]})"},
      {false, R"({"displayName":"G","members":{"value":"a"}})",
       R"({"displayName":"G","members":{"value":"a"}})"},
      {false, R"({"displayName":"G","members":"a"})", "invalidSyntax"},
      {false, R"({"displayName":"G","members":["a"]})", "invalidValue"},
      {false, R"({"displayName":"G","members":[{"value":1}]})", "invalidValue"},
      {false,
       R"({"schemas":["x"],"id":"1","meta":{},"DISPLAYNAME":"G","extra":1,)"
       R"("members":[{"value":"a","display":"A","$ref":"r"}],"externalid":"e"})",
       R"({"displayName":"G","externalId":"e","members":[{"value":"a"}]})"},
      {false, R"({"displayName":"G","displayname":"H"})", "invalidSyntax"},
      {false, R"(["displayName"])", "invalidSyntax"},
      {false, R"("G")", "invalidSyntax"},
      // Users.
      {true, R"({"userName":"u","active":"true"})", "invalidValue"},
      {true, R"({"userName":"u","active":true})", R"({"active":true,"userName":"u"})"},
      {true, R"({"displayName":"u"})", "invalidValue"},
      {true, R"({"userName":"u","username":"v"})", "invalidSyntax"},
      {true, R"({"userName":"u","name":{"GIVENNAME":"A","middleName":"M","familyName":null}})",
       R"({"name":{"givenName":"A"},"userName":"u"})"},
      {true, R"({"userName":"u","name":{"givenName":1}})", "invalidValue"},
      {true, R"({"userName":"u","name":{"givenName":"A","givenname":"B"}})", "invalidSyntax"},
      {true, R"({"userName":"u","name":"A"})", "invalidValue"},
      {true, R"({"userName":"u","emails":[{"value":"a@x","type":"pager","primary":true,"x":1}]})",
       R"({"emails":[{"primary":true,"type":"pager","value":"a@x"}],"userName":"u"})"},
      {true, R"({"userName":"u","emails":[{"primary":"true"}]})", "invalidValue"},
      {true, R"({"userName":"u","emails":null,"nickName":null})", R"({"userName":"u"})"},
  };
  for (const auto& c : cases) {
    auto schema = c.user ? CoreUserSchema() : CoreGroupSchema();
    auto got = Validate(schema, Json(c.body));
    if (auto* e = std::get_if<ErrorResponse>(&got)) {
      EXPECT_EQ(e->scimType, c.want) << c.body;
      // Validation faults share status 400 whatever their scimType, so the table carries no
      // status.
      EXPECT_EQ(e->status, 400);
    } else {
      auto& map = std::get<Any::Object>(got);
      EXPECT_EQ(Any(map), Json(c.want)) << c.body;
    }
  }
}

}  // namespace
}  // namespace tavix::scim
