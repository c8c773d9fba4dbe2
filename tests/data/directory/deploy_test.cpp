/*
 * Covers the step from stored directory settings to the configuration an import runs with.
 * NewLdapDeployConfig combines the base settings with the attribute mapping; search bases are cut
 * down to the part below the root DN, and the import part later joins them to the root again. The
 * rule and import parts then produce LDAP filter text, where each value has to be escaped. The
 * tests take the pieces first, as tables, and the full derivation last.
 */
#include "data/directory/deploy.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

using V = std::vector<std::string>;

// An empty result has two meanings: the DN equals the suffix, or it does not lie below it.
// Components are compared with letter case, in type and value alike, so "dc=Example" does not
// match "dc=example". An unparsable DN gives "", while an unparsable suffix removes nothing. The
// rebuilt text joins all parts with commas, which turns "cn=a+sn=b" into "cn=a,sn=b".
TEST(TrimDnSuffixTest, Table) {
  struct Case {
    std::string dn, suffix, want;
  };
  const Case cases[] = {
      {"ou=People,dc=example,dc=com", "dc=example,dc=com", "ou=People"},
      {"ou=a,ou=b,dc=ex", "dc=ex", "ou=a,ou=b"},
      {"dc=example,dc=com", "dc=example,dc=com", ""},
      {"ou=People,dc=other,dc=com", "dc=example,dc=com", ""},
      {"ou=People,dc=Example,dc=com", "dc=example,dc=com", ""},
      {"ou=People,DC=example,dc=com", "dc=example,dc=com", ""},
      {"dc=com", "dc=example,dc=com", ""},
      // Normalised rebuild: spaces after commas go, specials are escaped.
      {"ou=Sales\\, West, dc=ex", "dc=ex", "ou=Sales\\, West"},
      {"cn=a+sn=b, ou=x", "", "cn=a,sn=b,ou=x"},
      {"", "dc=ex", ""},
      {"not a dn", "dc=ex", ""},
      {"ou=x,dc=ex", "not a dn", "ou=x,dc=ex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimDnSuffix(c.dn, c.suffix), c.want) << c.dn << " / " << c.suffix;
  }
}

// One group gives a bare term, several are wrapped in "(|...)", and an empty list still gives
// "(|)". The member type gives no user filter at all.
TEST(DeployFiltersTest, EscapedValues) {
  struct Case {
    std::string name;
    LdapDeployRule rule;
    std::string want;
  };
  // Special characters become a backslash and two hex digits, as LDAP filters require: "(" is \28,
  // ")" is \29, "*" is \2a and a backslash is \5c. The NUL case passes the length 5 explicitly,
  // since a plain literal would end at the NUL and lose the "c".
  const Case cases[] = {
      {"member type", {{"cn=g,dc=ex"}, "member", "member"}, ""},
      {"one", {{"cn=g,dc=ex"}, "memberOf", "memberOf"}, "(memberOf=cn=g,dc=ex)"},
      {"none", {{}, "memberOf", "memberOf"}, "(|)"},
      {"two",
       {{"cn=a,dc=ex", "cn=b,dc=ex"}, "memberOf", "memberOf"},
       "(|(memberOf=cn=a,dc=ex)(memberOf=cn=b,dc=ex))"},
      {"parentheses",
       {{"cn=a (b),dc=ex"}, "memberOf", "memberOf"},
       "(memberOf=cn=a \\28b\\29,dc=ex)"},
      // A value trying to open another term stays one value.
      {"injection", {{"*)(uid=*"}, "memberOf", "memberOf"}, "(memberOf=\\2a\\29\\28uid=\\2a)"},
      {"backslash and NUL",
       {{std::string("a\\b\0c", 5)}, "memberOf", "memberOf"},
       "(memberOf=a\\5cb\\00c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule.GetUserFilter(), c.want) << c.name;

  LdapDeployImport im;
  // Without classes the filter is empty, unlike the "(|)" of a rule without groups.
  EXPECT_EQ(im.GetOtherEntryFilter(), "");
  im.OuClass = {"organizationalUnit"};
  EXPECT_EQ(im.GetOtherEntryFilter(), "(objectClass=organizationalUnit)");
  im.OuClass = {"organizationalUnit", "container"};
  EXPECT_EQ(im.GetOtherEntryFilter(), "(|(objectClass=organizationalUnit)(objectClass=container))");
  // Class names go through the same escaping as group DNs, so the whole text stays one value.
  im.OuClass = {"*)(uid=*"};
  EXPECT_EQ(im.GetOtherEntryFilter(), "(objectClass=\\2a\\29\\28uid=\\2a)");
}

TEST(DeployRuleTest, Predicates) {
  LdapDeployRule r{{"cn=g"}, "member", "member"};
  EXPECT_TRUE(r.IsValid());
  EXPECT_TRUE(r.IsCalculateByGroup());
  EXPECT_FALSE(r.IsCalculateByUser());
  // The type is compared exactly: "memberof" is neither of the two known spellings, so both the
  // validity and the group predicate turn false.
  r.UserGroupType = "memberof";
  EXPECT_FALSE(r.IsValid());
  EXPECT_FALSE(r.IsCalculateByGroup());
  r.UserGroupType = "memberOf";
  EXPECT_TRUE(r.IsValid());
  EXPECT_TRUE(r.IsCalculateByUser());
  r.MemberField.clear();
  EXPECT_FALSE(r.IsValid());
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments. The case itself shows that a rule without
  // groups is invalid.
  EXPECT_FALSE((LdapDeployRule{{}, "member", "member"}.IsValid()));
}

TEST(DeployImportTest, SearchDns) {
  LdapDeployImport im;
  im.BaseDn = "dc=ex";
  // Without a search DN the search starts at the base DN, with no stray comma in front.
  EXPECT_EQ(im.GetUserDn(), "dc=ex");
  EXPECT_EQ(im.GetGroupDN(), "dc=ex");
  im.UserSearchDn = "ou=people";
  im.GroupSearchDn = "ou=groups";
  EXPECT_EQ(im.GetUserDn(), "ou=people,dc=ex");
  EXPECT_EQ(im.GetGroupDN(), "ou=groups,dc=ex");
  // The user DN comes first, then the external ones. "ou=people,dc=ex" equals the user DN and
  // "dc=other" is listed twice, so two of the four entries drop out.
  im.ExternalBaseDNs = {"ou=people,dc=ex", "dc=other", "dc=other"};
  EXPECT_EQ(im.GetUserBaseDns(), (V{"ou=people,dc=ex", "dc=other"}));
}

// Builds a mapping whose association always fits the given attribute. The group base lies below
// the root "dc=ex" used by the caller and the user base does not, which exercises both outcomes of
// the trimming.
LdapIntegrationConfig Mapping(std::string member_attr) {
  LdapIntegrationConfig m;
  m.MemberAttr = member_attr;
  m.UserGroupAssociation = AssociationOfMemberAttr(member_attr);
  m.GroupSearchBaseDn = "ou=groups,dc=ex";
  m.UserSearchBaseDn = "dc=other";
  m.GroupObjectFilter = "objectClass=group";
  m.UserObjectFilter = "objectClass=person";
  m.OuClass = V{"organizationalUnit"};
  ImportSchemeDefinition s;
  s.AttributeSchema["user"].Attributes["email"] = {"ldap.user.email", "mail", "string"};
  s.AttributeSchema["group"].Attributes["name"] = {"ldap.group.name", "cn", "string"};
  m.AttributeSchema = s;
  return m;
}

TEST(NewLdapDeployConfigTest, Derivation) {
  LdapBaseConfig base;
  base.RootDn = "dc=ex";
  base.ExternalBaseDNs = V{"dc=more"};

  auto c = NewLdapDeployConfig(base, Mapping("member"));
  EXPECT_TRUE(c.IsRun);
  EXPECT_FALSE(c.IsDelete);
  EXPECT_EQ(c.ScheduleImportInterval, 10);
  EXPECT_EQ(c.ConfigCheckInterval, 0);
  const auto& im = c.ImportConfig;
  EXPECT_TRUE(im.AcceptEntryDn.empty());
  EXPECT_EQ(im.BaseDn, "dc=ex");
  // The order is fixed: objectClass, then the membership attribute, then the directory names from
  // the schema. The schema key "name" does not appear, only its attribute "cn".
  EXPECT_EQ(im.GroupField, (V{"objectClass", "member", "cn"}));
  EXPECT_EQ(im.UserField, (V{"objectClass", "mail"}));
  // "ou=groups,dc=ex" loses the root "dc=ex", as the search DN is stored relative to the base DN.
  EXPECT_EQ(im.GroupSearchDn, "ou=groups");
  EXPECT_EQ(im.UserSearchDn, "");  // outside the root DN: searched from the root
  EXPECT_EQ(im.GroupFilter, "objectClass=group");
  EXPECT_EQ(im.UserFilter, "objectClass=person");
  EXPECT_EQ(im.OuClass, (V{"organizationalUnit"}));
  EXPECT_EQ(im.SliceThreshold, 1000);
  EXPECT_EQ(im.ExternalBaseDNs, (V{"dc=more"}));
  EXPECT_EQ(c.ImportRuleConfig.MemberField, "member");
  EXPECT_EQ(c.ImportRuleConfig.UserGroupType, "member");
  EXPECT_TRUE(c.ImportRuleConfig.AcceptGroupDn.empty());

  c = NewLdapDeployConfig(base, Mapping("memberOf"));
  // With memberOf the membership is read from the user, so the attribute is requested for users
  // too; with "member" above it was requested for groups only.
  EXPECT_EQ(c.ImportConfig.UserField, (V{"objectClass", "memberOf", "mail"}));
  EXPECT_EQ(c.ImportConfig.GroupField, (V{"objectClass", "memberOf", "cn"}));
  EXPECT_EQ(c.ImportRuleConfig.UserGroupType, "memberOf");

  // memberUid has its own association value but still counts as the "member" type, so only the
  // group fields carry it. With the schema removed, nothing follows the membership attribute.
  auto no_schema = Mapping("memberUid");
  no_schema.AttributeSchema.reset();
  c = NewLdapDeployConfig(base, no_schema);
  EXPECT_EQ(c.ImportConfig.UserField, (V{"objectClass"}));
  EXPECT_EQ(c.ImportConfig.GroupField, (V{"objectClass", "memberUid"}));
  EXPECT_EQ(c.ImportRuleConfig.UserGroupType, "member");
}

}  // namespace
}  // namespace tavix::model
