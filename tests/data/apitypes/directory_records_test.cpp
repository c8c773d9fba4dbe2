/*
 * Checks the directory records in three ways: the exact JSON they are written as, what they accept
 * when read, and which values their validation refuses. The golden cases pair a function that
 * fills and encodes a record with the expected text, so key order and omitted keys count.
 * LdapBaseConfig is the base part of both the setup request and the base settings answer, which is
 * why one helper fills it for both and one table of bodies validates all three.
 */
#include <gtest/gtest.h>

#include <functional>

#include "data/apitypes/directory.h"
#include "record_checks.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

// The client id, the domain and the certificate names are left at their defaults. The golden texts
// can then show that the first two are written even when empty, while the certificate names are
// left out.
LdapBaseConfig FilledBase() {
  LdapBaseConfig b;
  b.AgentID = "agent";
  b.BindDn = "cn=admin,dc=example,dc=com";
  b.Host = "ldap.example.com";
  b.LdapImpl = "ldap";
  b.Port = 636;
  b.RootDn = "dc=example,dc=com";
  b.Ssl = true;
  b.Type = "LDAP";
  return b;
}

// Absence is written in three ways here: empty certificate keys vanish, other empty texts appear
// as "", and lists or objects that were never set become null.
TEST(DirectoryRecordsTest, GoldenJson) {
  const Golden cases[] = {
      {"empty setup request leaves out the certificate keys", [] { return Encode(LdapSetupReq{}); },
       R"({"agent_id":"","bind_dn":"","client_id":"","domain":"","host":"","ldap_impl":"",)"
       R"("port":0,"root_dn":"","ssl":false,"type":"",)"
       R"("bind_password":"","client_secret":"","google_domains":null})"},
      {"setup request with certificate: base keys first, then its own",
       [] {
         LdapSetupReq r;
         // Assigning through the base reference replaces the whole base part and leaves the
         // record's own fields alone. It has to come before CrtName and KeyName are set, since
         // both belong to the base and would be overwritten.
         static_cast<LdapBaseConfig&>(r) = FilledBase();
         r.CrtName = "c.pem";
         r.KeyName = "k.pem";
         r.BindPassword = "secret";
         r.Crt = "CRT";
         r.Key = "KEY";
         // A list that is present but empty is written as [], unlike the untouched list of the
         // first case, which is written as null.
         r.GoogleDomains = std::vector<std::string>{};
         return Encode(r);
       },
       R"({"agent_id":"agent","bind_dn":"cn=admin,dc=example,dc=com","client_id":"",)"
       R"("crt_name":"c.pem","domain":"","host":"ldap.example.com","key_name":"k.pem",)"
       R"("ldap_impl":"ldap","port":636,"root_dn":"dc=example,dc=com","ssl":true,"type":"LDAP",)"
       R"("bind_password":"secret","client_secret":"","crt":"CRT","google_domains":[],"key":"KEY"})"},
      {"base settings answer",
       [] {
         GetLdapBaseConfigResp r;
         static_cast<LdapBaseConfig&>(r) = FilledBase();
         r.BindPassword = "******";
         r.CreatedAt = 1700000000;
         r.GoogleDomains = std::vector<std::string>{"example.com"};
         r.Status = "ACTIVATED";
         return Encode(r);
       },
       R"({"agent_id":"agent","bind_dn":"cn=admin,dc=example,dc=com","client_id":"",)"
       R"("domain":"","host":"ldap.example.com","ldap_impl":"ldap","port":636,)"
       R"("root_dn":"dc=example,dc=com","ssl":true,"type":"LDAP","bind_password":"******",)"
       R"("client_secret":"","created_at":1700000000,"google_domains":["example.com"],)"
       R"("last_imported_at":0,"status":"ACTIVATED"})"},
      {"attribute mapping", [] { return Encode(LdapIntegrationConfig{}); },
       R"({"account_disable_attribute":"","account_disable_value":"","dn_attribute":"",)"
       R"("group_object_class":"","group_object_filter":"","group_search_base":"",)"
       R"("ldap_impl":"","member_attribute":"","test_email":"",)"
       R"("unique_identifier_attribute":"","user_object_class":"","user_object_filter":"",)"
       R"("user_search_base":"","user_search_base_dns":null})"},
      {"check answer without a user",
       [] {
         return Encode(CheckLdapAttributeMappingConfigResp{"no user found", false, {}});
       },
       R"({"msg":"no user found","result":false,"user":null})"},
      {"rule listing keeps the table's key order",
       [] {
         ListLdapImportRulesResp r;
         // The members are filled by position, and the keys come out in that same order rather
         // than alphabetically. Moving a member would change both what each text means here and
         // the written form.
         LdapImportRule rule{"g1", "Staff", "memberOf", "q1", "All", "r1"};
         r.Rules = std::vector<Ref<LdapImportRule>>{rule};
         // Set but empty gives [], while the groups that are never assigned below are written as
         // null.
         r.ThirdPartGroups = std::vector<Ref<ThirdPartGroup>>{};
         return Encode(r);
       },
       R"({"rules":[{"third_part_group_id":"g1","third_part_group_name":"Staff",)"
       R"("type":"memberOf","qrv_group_id":"q1","qrv_group_name":"All","unique_id":"r1"}],)"
       R"("third_part_groups":[],"qrv_groups":null})"},
      {"organisational units",
       [] {
         ListOuRes r;
         // An empty element is written as null and keeps its place, so the positions in the list
         // are preserved.
         r.Ous = std::vector<Ref<AdOu>>{AdOu{true, "ou=a,dc=x", "u1", "a", 1, ""}, std::nullopt};
         return Encode(r);
       },
       R"({"is_all":false,"ous":[{"connected":true,"dn":"ou=a,dc=x","id":"u1","name":"a",)"
       R"("status":1,"up_id":""},null]})"},
      {"cloud directory with its certificate view",
       [] {
         CloudDirectoryBaseConfig c;
         c.Actor = "admin";
         c.AddedAt = 5;
         // The certificate is a free-form value, so its keys are whatever the object holds and not
         // fields of a record.
         c.Certificate = Any::Object{{"expire_in", 3600}};
         c.IsAuth = true;
         c.OauthImpl = "GSUITE";
         return Encode(c);
       },
       R"({"actor":"admin","added_at":5,"certificate":{"expire_in":3600},"company":"",)"
       R"("is_auth":true,"last_imported_at":0,"oauth_impl":"GSUITE"})"},
  };
  ExpectGolden(cases);
}

// The base and the record's own part each read the same object. A key that one part does not know
// cannot be an error, because it may belong to the other. Key case is ignored, as Google_Domains
// shows.
TEST(DirectoryRecordsTest, ComposedRecordsReadTheObjectTwice) {
  auto r = DecodeJSON<LdapSetupReq>(
      R"({"host":"h","bind_password":"p","Google_Domains":["a.com"],"unknown":1})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Host, "h");
  EXPECT_EQ(r->BindPassword, "p");
  EXPECT_EQ(r->GoogleDomains, std::vector<std::string>{"a.com"});

  // A fault in either part fails the whole read.
  EXPECT_FALSE(DecodeJSON<LdapSetupReq>(R"({"host":"h","port":"389"})").has_value());
  // The faulty key belongs to the record's own part here, whereas the port above is in the base. A
  // good host does not rescue either read.
  EXPECT_FALSE(DecodeJSON<LdapSetupReq>(R"({"host":"h","bind_password":7})").has_value());
  // A fraction in an integer field is refused, not cut to 1.
  EXPECT_FALSE(DecodeJSON<GetLdapBaseConfigResp>(R"({"created_at":1.5})").has_value());

  // What is written reads back equal.
  GetLdapBaseConfigResp resp;
  static_cast<LdapBaseConfig&>(resp) = FilledBase();
  resp.KeyName = "k";
  resp.LastImportedAt = 9;
  auto back = DecodeJSON<GetLdapBaseConfigResp>(Encode(resp));
  ASSERT_TRUE(back.has_value());
  // Keys that were left out in writing, such as the empty crt_name, come back as empty text, so
  // the round trip loses nothing.
  EXPECT_EQ(*back, resp);
}

// Allowed values are matched with their exact case, so "LDAP" is a valid type but not a valid
// implementation. Empty text passes, which means that these checks do not make the fields
// required.
TEST(DirectoryRecordsTest, EnumeratedKinds) {
  const std::string impl_message =
      "ldap_impl in body should be one of [google-ldap jumpcloud ldap entra-id ad]";
  const std::string type_message = "type in body should be one of [AD LDAP]";
  struct Case {
    std::string_view body;
    std::vector<std::string> messages;
  };
  // Failures follow the order of the checks, not that of the body: in the case with "Ad" and
  // "Jumpcloud" the type is sent first, yet the message for ldap_impl leads.
  const Case cases[] = {
      {R"({"ldap_impl":"okta-ldap"})", {impl_message}},
      {R"({"ldap_impl":"LDAP"})", {impl_message}},
      {R"({"type":"ad"})", {type_message}},
      {R"({"type":"LDAP","ldap_impl":"okta-ldap","bind_password":"x"})", {impl_message}},
      {R"({"type":"Ad","ldap_impl":"Jumpcloud"})", {impl_message, type_message}},
      {R"({"type":"AD","ldap_impl":"ad"})", {}},
      {R"({"type":"","ldap_impl":""})", {}},
  };
  for (const auto& c : cases) {
    // The same body goes through both derived records and the plain base, which shows that the
    // derived ones keep the checks of their base. The bind_password key is unknown to the base and
    // is ignored there.
    for (const auto& f : {Failures<LdapSetupReq>(c.body), Failures<GetLdapBaseConfigResp>(c.body),
                          Failures<LdapBaseConfig>(c.body)}) {
      // The sizes must match before the loop indexes the expected messages.
      ASSERT_EQ(f.size(), c.messages.size()) << c.body;
      for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].code, 606);
        EXPECT_EQ(f[i].message, c.messages[i]) << c.body;
      }
    }
  }
  // This record is not among the three above but has the same enumerated field, so it must give
  // the same message under the same name.
  auto f = Failures<LdapIntegrationConfig>(R"({"ldap_impl":"okta-ldap"})");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].name, "ldap_impl");
  EXPECT_EQ(f[0].message, impl_message);

  // The enumerated types can also be validated alone, without a record or a field name around
  // them.
  EXPECT_FALSE(LdapImplStringType("okta-ldap").Validate().has_value());
  EXPECT_TRUE(LdapStringType("AD").Validate().has_value());
}

}  // namespace
}  // namespace tavix::models::testing
