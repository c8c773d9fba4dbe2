/*
 * Pins the stored forms of the directory settings and the small rules that read them. Execute
 * decides whether an attribute value meets a condition, and AssociationOfMemberAttr picks how
 * users and groups are linked. Both configuration records are encoded to JSON and decoded again,
 * with key names, key order, null against empty lists, and number ranges checked, because saved
 * records depend on them. The base DN list is tested on its own.
 */
#include "data/directory/settings.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

// The operation needs exactly two values, the attribute's and the one to compare with; one or
// three give false.
TEST(AttrValueOperationTest, Execute) {
  using V = std::vector<std::string>;
  struct Case {
    AttrValueOperation op;
    V values;
    bool want;
  };
  // 514 is 512 + 2, so it shares a bit with 2, while 512 does not. For the bitwise operation the
  // whole text must be an unsigned number: trailing letters or a minus sign give false.
  // 18446744073709551615 is the largest 64-bit value. Equality compares text, so "2" and "02"
  // differ and two empty texts match. An operation outside the known ones, such as 7, gives false.
  const Case cases[] = {
      {AttrValueOperation::kBitwiseAnd, {"514", "2"}, true},
      {AttrValueOperation::kBitwiseAnd, {"512", "2"}, false},
      {AttrValueOperation::kBitwiseAnd, {"abc", "2"}, false},
      {AttrValueOperation::kBitwiseAnd, {"2abc", "2"}, false},
      {AttrValueOperation::kBitwiseAnd, {"-2", "2"}, false},
      // Beyond the range counts as the largest value, every bit set.
      {AttrValueOperation::kBitwiseAnd, {"99999999999999999999999", "2"}, true},
      {AttrValueOperation::kBitwiseAnd, {"18446744073709551615", "1"}, true},
      {AttrValueOperation::kEqual, {"2", "2"}, true},
      {AttrValueOperation::kEqual, {"2", "02"}, false},
      {AttrValueOperation::kEqual, {"", ""}, true},
      {AttrValueOperation::kEqual, {"2", "2", "2"}, false},
      {AttrValueOperation::kEqual, {"2"}, false},
      {AttrValueOperation::kNone, {"2", "2"}, false},
      {static_cast<AttrValueOperation>(7), {"2", "2"}, false},
  };
  for (const auto& c : cases) {
    // The message reads the first value, so every case must have at least one.
    EXPECT_EQ(Execute(c.op, c.values), c.want) << static_cast<int>(c.op) << " " << c.values.front();
  }
}

TEST(AssociationTest, FromMemberAttribute) {
  EXPECT_EQ(AssociationOfMemberAttr("memberOf"), UserGroupAssociationType::kMemberOf);
  EXPECT_EQ(AssociationOfMemberAttr("memberUid"), UserGroupAssociationType::kMemberUid);
  // Only the two exact spellings above are special. Anything else, including another letter case
  // or an empty name, falls back to kMember.
  for (std::string_view a : {"member", "memberof", "uniqueMember", "MEMBERUID", ""}) {
    EXPECT_EQ(AssociationOfMemberAttr(a), UserGroupAssociationType::kMember) << a;
  }
}

TEST(LdapBaseConfigTest, JsonKeysInOrderAndRoundTrip) {
  LdapBaseConfig c;
  c.Host = "h";
  c.Port = 636;
  c.BindPassword = "pw";
  c.ExternalBaseDNs = std::vector<std::string>{"dc=x"};
  c.LdapImpl = "ad";
  c.SSL = true;
  c.CreatedAt = 1700000000;
  auto json = models::EncodeJSON(c);
  ASSERT_TRUE(json.has_value());
  // The key names do not always follow the field names: CreatedAt is written as added_at and
  // ExternalBaseDNs as extern_base_dns. Empty texts are written out, but the unset key and
  // certificate names are left out entirely.
  EXPECT_EQ(*json,
            R"({"host":"h","port":636,"bind_dn":"","bind_password":"pw","root_dn":"",)"
            R"("extern_base_dns":["dc=x"],"version":"","platform":0,"type":"","identifier":"",)"
            R"("device_model":"","agent_name":"","ldap_impl":"ad","ssl":true,"agent_id":"",)"
            R"("agent_config_id":"","added_at":1700000000,"last_imported_at":0,"status":"",)"
            R"("entra_domain":"","entra_client_id":"","entra_client_secret":"",)"
            R"("google_domains":null})");
  c.KeyName = "k.pem";
  c.CrtName = "c.pem";
  // An empty list is written as [] while the absent one above was null. The difference has to
  // survive, or the round trip below would not compare equal.
  c.GoogleDomains = std::vector<std::string>{};
  json = models::EncodeJSON(c);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("key_name":"k.pem","crt_name":"c.pem","google_domains":[])"),
            std::string::npos);
  auto back = models::DecodeJSON<LdapBaseConfig>(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, c);
  // Unknown keys are ignored; keys match letter case aside.
  back = models::DecodeJSON<LdapBaseConfig>(R"({"HOST":"x","other":1,"extern_base_dns":null})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Host, "x");
  EXPECT_FALSE(back->ExternalBaseDNs.has_value());
  // A wrong type is an error, not a half-filled record.
  EXPECT_FALSE(models::DecodeJSON<LdapBaseConfig>(R"({"port":"389"})").has_value());
}

TEST(LdapBaseConfigTest, AllBaseDns) {
  LdapBaseConfig c;
  c.RootDn = "dc=ex";
  c.ExternalBaseDNs = std::vector<std::string>{"dc=ex", "dc=y", "dc=y"};
  // The root DN leads, and its repeat in the external list is dropped.
  EXPECT_EQ(c.GetAllBaseDn(), (std::vector<std::string>{"dc=ex", "dc=y"}));
  c.RootDn.clear();
  // With an empty root DN and an empty external entry, a single "" remains at the front.
  c.ExternalBaseDNs = std::vector<std::string>{"", "dc=y"};
  EXPECT_EQ(c.GetAllBaseDn(), (std::vector<std::string>{"", "dc=y"}));
}

TEST(LdapIntegrationConfigTest, JsonRoundTrip) {
  LdapIntegrationConfig m;
  // The operation and the association are stored as plain numbers, both 2 here, so renumbering
  // either enum would change the meaning of saved records.
  m.UserDisable = {"2", AttrValueOperation::kBitwiseAnd};
  m.MemberAttr = "memberOf";
  m.UserGroupAssociation = UserGroupAssociationType::kMemberOf;
  m.OuClass = std::vector<std::string>{"organizationalUnit", "container"};
  ImportSchemeDefinition schema;
  schema.Metadata.RequiredField = std::vector<std::string>{"ldap.user.id"};
  schema.AttributeSchema["user"].Attributes["id"] = {"ldap.user.id", "objectGUID", "guid"};
  m.AttributeSchema = schema;
  auto json = models::EncodeJSON(m);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("user_disable":{"value":"2","operation":2})"), std::string::npos);
  EXPECT_NE(json->find(R"("user_group_association":2)"), std::string::npos);
  EXPECT_NE(json->find(R"("attribute_schema":{"metadata":{"required_field":["ldap.user.id"]},)"
                       R"("attribute_schema":{"user":{"attributes":{"id":{"title":"ldap.user.id",)"
                       R"("attribute_name":"objectGUID","type":"guid"}}}}})"),
            std::string::npos);
  // A list that was not set is written as null, not left out.
  EXPECT_NE(json->find(R"("connect_ou_ids":null)"), std::string::npos);
  auto back = models::DecodeJSON<LdapIntegrationConfig>(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);

  // Value gives the same JSON text for the pair as the full record contains for user_disable.
  auto value = m.UserDisable.Value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, R"({"value":"2","operation":2})");
  // The association is an 8-bit number.
  EXPECT_FALSE(
      models::DecodeJSON<LdapIntegrationConfig>(R"({"user_group_association":256})").has_value());
  // The range is unsigned: 256 is one above its top and -1 one below its bottom, and both must be
  // refused instead of wrapping round.
  EXPECT_FALSE(
      models::DecodeJSON<LdapIntegrationConfig>(R"({"user_group_association":-1})").has_value());
}

}  // namespace
}  // namespace tavix::model
