/*
 * Pins how stored directory records become answer models: organisational units turn into a sorted
 * tree list, connection settings and attribute mappings into their forms, and an identity provider
 * row into its detail. The unit cases run as a table, with Ou building the input and Items cutting
 * each result down to the fields compared. The settings and provider tests fill a record, convert
 * it, and check both the fields and the serialised JSON, so a secret that leaks through either way
 * fails. The mapping test converts the same record twice, without and then with a schema, because
 * two attribute names come from the schema alone.
 */
#include "data/directory/conversions.h"

#include <gtest/gtest.h>

#include "data/define/dn.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

// Status defaults to 1, so only the check that reads the status back has to pass another value.
AdOu Ou(std::string id, std::string name, std::string dn, int64_t status = 1) {
  AdOu ou;
  ou.UniqueID = std::move(id);
  ou.Name = std::move(name);
  ou.DN = std::move(dn);
  ou.Status = status;
  return ou;
}

// Holds just the four fields the table compares. The defaulted equality lets whole vectors be
// compared, so a wrong order fails as well as a wrong value.
struct Item {
  std::string id, name, up_id;
  bool connected;
  bool operator==(const Item&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch in readable
  // form instead of as raw bytes.
  friend void PrintTo(const Item& i, std::ostream* os) {
    *os << "{" << i.id << "," << i.name << "," << i.up_id << "," << i.connected << "}";
  }
};

// Keeps the order of the input, because the sort order is part of what the table checks.
std::vector<Item> Items(const std::vector<models::AdOu>& items) {
  std::vector<Item> out;
  for (const auto& i : items) out.push_back({i.ID, i.Name, i.UpID, i.Connected});
  return out;
}

// A stored name wins; without one the unit takes the value of the first DN component, so
// "ou=b,ou=a,dc=ex" is named "b". The rest of that DN, "ou=a,dc=ex", is looked up among the other
// units to find the parent. Results are sorted by name with capitals before small letters, as
// "Zeta" before "ou=a,dc=ex" shows.
TEST(ToAdOuItemsTest, TreeNamesAndOrder) {
  struct Case {
    std::string name;
    std::vector<AdOu> ous;
    std::vector<std::string> connected;
    bool entra;
    std::vector<Item> want;
  };
  // In the second case unit 1 looks for "ou=a,dc=ex" while unit 2 is stored as "ou=a, dc=ex", so
  // the lookup misses and up_id stays empty. Unit 3 misses unit 4 in the same way, through two
  // spellings of an escaped comma. The connected id "nope" matches no unit and changes nothing.
  const Case cases[] = {
      {"parent found by normalised DN",
       {Ou("1", "", "ou=b,ou=a,dc=ex"), Ou("2", "A", "ou=a,dc=ex")},
       {},
       false,
       {{"2", "A", "", false}, {"1", "b", "2", false}}},
      {"a parent stored in another spelling is not found",
       {Ou("1", "", "ou=c, ou=a,dc=ex"), Ou("2", "", "ou=a, dc=ex"),
        Ou("3", "", "ou=d,ou=x\\, y,dc=ex"), Ou("4", "", "ou=x\\2c y,dc=ex")},
       {"4", "nope"},
       false,
       {{"2", "a", "", false},
        {"1", "c", "", false},
        {"3", "d", "", false},
        {"4", "x, y", "", true}}},
      {"entra: named by DN, no parents",
       {Ou("1", "Sales", "Zeta"), Ou("2", "", "Alpha"), Ou("3", "x", "ou=a,dc=ex")},
       {"3"},
       true,
       {{"2", "Alpha", "", false}, {"1", "Zeta", "", false}, {"3", "ou=a,dc=ex", "", true}}},
      {"repeated DNs: the later wins, the earlier takes its name",
       {Ou("1", "", "ou=a,dc=ex"), Ou("2", "Later", "ou=a,dc=ex"), Ou("3", "", "ou=k,ou=a,dc=ex")},
       {},
       false,
       {{"1", "Later", "", false}, {"2", "Later", "", false}, {"3", "k", "2", false}}},
      {"unparsable DN keeps an empty name, sorted first; equal names keep input order",
       {Ou("1", "m", "ou=m1,dc=ex"), Ou("2", "", "not a dn"), Ou("3", "m", "ou=m2,dc=ex"),
        Ou("4", "B", "ou=b,dc=ex")},
       {},
       false,
       {{"2", "", "", false}, {"4", "B", "", false}, {"1", "m", "", false}, {"3", "m", "", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Items(ToAdOuItems(c.ous, c.connected, c.entra)), c.want) << c.name;
  }
  // Dn and Status are not part of Item, so they are checked here on a single unit. The size is
  // asserted first because items[0] would be invalid on an empty result.
  auto items = ToAdOuItems({Ou("1", "n", "ou=n,dc=ex", 2)}, {}, false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Dn, "ou=n,dc=ex");
  EXPECT_EQ(items[0].Status, 2);
}

TEST(DirectoryAnswersTest, SettingsWithoutSecrets) {
  // Absent settings give an absent answer, not one filled with defaults.
  EXPECT_FALSE(ToLdapBaseConfigResp(std::nullopt).has_value());
  LdapBaseConfig b;
  // The text values all differ from each other, so two fields swapped in the conversion would show
  // up below.
  b.Host = "h";
  b.Port = 636;
  b.BindDn = "cn=a";
  b.BindPassword = "pw";
  b.ClientSecret = "cs";
  b.ClientID = "cid";
  b.Domain = "ex.com";
  b.AgentId = "agent";
  b.LdapImpl = "ad";
  b.Type = "AD";
  b.SSL = true;
  b.CreatedAt = 10;
  b.LastImportedAt = 20;
  b.Status = "ACTIVATED";
  b.KeyName = "k";
  b.CrtName = "c";
  b.RootDn = "dc=ex";
  b.ExternalBaseDNs = std::vector<std::string>{"dc=x"};
  b.GoogleDomains = std::vector<std::string>{"ex.com"};
  auto r = ToLdapBaseConfigResp(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Host, "h");
  EXPECT_EQ(r->Port, 636);
  EXPECT_EQ(r->BindDn, "cn=a");
  EXPECT_EQ(r->ClientID, "cid");
  EXPECT_EQ(r->Domain, "ex.com");
  EXPECT_EQ(r->AgentID, "agent");
  EXPECT_EQ(r->LdapImpl.value, "ad");
  EXPECT_EQ(r->Type.value, "AD");
  EXPECT_TRUE(r->Ssl);
  EXPECT_EQ(r->CreatedAt, 10);
  EXPECT_EQ(r->LastImportedAt, 20);
  EXPECT_EQ(r->Status, "ACTIVATED");
  EXPECT_EQ(r->KeyName, "k");
  EXPECT_EQ(r->CrtName, "c");
  EXPECT_EQ(r->RootDn, "dc=ex");
  EXPECT_EQ(r->GoogleDomains, b.GoogleDomains);
  // The two secrets keep their fields in the answer but arrive blank, although the input had "pw"
  // and "cs".
  EXPECT_EQ(r->BindPassword, "");
  EXPECT_EQ(r->ClientSecret, "");
  auto json = r->MarshalBinary();
  ASSERT_TRUE(json.has_value());
  // Searching the whole text also catches a secret written under some other key. "pw" is not a
  // part of any key or value expected here, so a hit can only be the password.
  EXPECT_EQ(json->find("pw"), std::string::npos);
  // The quotes limit the match to a complete JSON string, so the two letters inside a longer word
  // do not count.
  EXPECT_EQ(json->find("\"cs\""), std::string::npos);
}

TEST(DirectoryAnswersTest, MappingForm) {
  LdapIntegrationConfig m;
  m.LdapImpl = "ad";
  // This value must not reach the form: the identifier attribute is taken from the schema, and is
  // empty while there is none.
  m.UniqueIdentifierAttribute = "ignored";
  m.UserDisable = {"2", AttrValueOperation::kBitwiseAnd};
  m.GroupObjectClass = "group";
  m.GroupSearchBaseDn = "ou=g,dc=ex";
  m.GroupObjectFilter = "gf";
  m.MemberAttr = "member";
  m.UserObjectClass = "person";
  m.UserSearchBaseDn = "ou=u,dc=ex";
  m.UserObjectFilter = "uf";
  m.UserSearchBaseDNS = std::vector<std::string>{"dc=ex"};
  m.TestEmail = "t@ex.com";
  auto f = ToLdapIntegrationConfig(m);
  EXPECT_EQ(f.UniqueIdentifierAttribute, "");  // no schema
  EXPECT_EQ(f.AccountDisableAttribute, "");
  // The form's disable value is the plain value of the pair; the attribute it applies to comes
  // from the schema and is still empty here.
  EXPECT_EQ(f.AccountDisableValue, "2");
  EXPECT_EQ(f.GroupSearchBase, "ou=g,dc=ex");
  EXPECT_EQ(f.UserSearchBase, "ou=u,dc=ex");
  EXPECT_EQ(f.MemberAttribute, "member");
  EXPECT_EQ(f.UserSearchBaseDNS, m.UserSearchBaseDNS);
  EXPECT_EQ(f.TestEmail, "t@ex.com");
  EXPECT_EQ(f.DnAttribute, "");
  ImportSchemeDefinition s;
  // The entries are keyed by "user" and then by "id" or "status". The second text of each is the
  // directory's own attribute name, which is what the form shows.
  s.AttributeSchema["user"].Attributes["id"] = {"ldap.user.id", "objectGUID", "guid"};
  s.AttributeSchema["user"].Attributes["status"] = {"ldap.user.status", "userAccountControl",
                                                    "integer"};
  // The schema is copied into the mapping, so it has to be complete before this assignment.
  m.AttributeSchema = s;
  f = ToLdapIntegrationConfig(m);
  EXPECT_EQ(f.UniqueIdentifierAttribute, "objectGUID");
  EXPECT_EQ(f.AccountDisableAttribute, "userAccountControl");

  models::LdapIntegrationConfig form;
  form.UserSearchBase = "ou";
  // "ou" has no equals sign and value, so it is no DN. Comparing with the parser's own text shows
  // that the error is passed on unchanged.
  auto st = ValidateUpdateAttrMappingAttributes(form);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), define::ParseDistinguishedName("ou").error().Text());
}

TEST(DirectoryAnswersTest, IdpDetailWithoutToken) {
  po::IdpPO row;
  row.UniqueID = "u";
  row.Name = "n";
  row.SystemKey = "google";
  row.Status = 1;
  row.CertID = "c";
  row.NameIDMatchAgainst = "email";
  row.IfNoMatchesFound = "create";
  row.EntityID = "e";
  row.IssuerID = "i";
  row.SsoURL = "https://sso";
  row.MetadataName = "m.xml";
  row.AutoAssignResource = 2;
  row.LastSyncTime = 99;
  row.Domain.Data = "ex.com";
  // The key goes in through its setter, and its text is distinctive enough to be searched for in
  // the JSON below.
  row.SetApiKey("scim-token-secret");
  row.CreatedAt = po::Time(std::chrono::seconds(1700000000));
  auto d = NewIdpDetailFromModel(row);
  EXPECT_EQ(d.UniqueID, "u");
  EXPECT_EQ(d.Domain, "ex.com");
  EXPECT_EQ(d.Status, 1);
  EXPECT_EQ(d.AutoAssignResource, 2);
  EXPECT_EQ(d.LastSyncTime, 99);
  EXPECT_EQ(d.ScimToken, "");
  EXPECT_EQ(d.AcsEndpoint, "");
  // The row holds a time point and the answer a DateTime; both must stand for the same 1700000000
  // seconds since the Unix epoch.
  EXPECT_EQ(d.CreatedAt, models::DateTime::FromUnix(1700000000));
  auto json = d.MarshalBinary();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("scim-token-secret"), std::string::npos);
  // A row whose domain was not set must give an empty text.
  po::IdpPO empty;
  EXPECT_EQ(NewIdpDetailFromModel(empty).Domain, "");
}

}  // namespace
}  // namespace tavix::model
