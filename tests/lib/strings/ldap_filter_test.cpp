// Filters built from stored parts and DNs moved under another base.
#include "lib/strings/ldap_filter.h"

#include <gtest/gtest.h>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

TEST(LdapFilter, WrapsOnlyFiltersWithoutTheirOwnPair) {
  const std::pair<const char*, const char*> cases[] = {
      {"objectClass=inetOrgPerson", "(objectClass=inetOrgPerson)"},
      {"(objectClass=inetOrgPerson)", "(objectClass=inetOrgPerson)"},
      {"(&(objectClass=group)(!(groupType=-2147483643)))",
       "(&(objectClass=group)(!(groupType=-2147483643)))"},
      {"&(objectClass=group)(cn=a)", "(&(objectClass=group)(cn=a))"},
      // The first pair closes early: not one filter of its own.
      {"(a=1)(b=2)", "((a=1)(b=2))"},
      {"(cn=x\\29)", "(cn=x\\29)"},  // an escaped parenthesis is a value
      {"cn=\\28", "(cn=\\28)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WrapFilter(in), want) << in;
}

TEST(LdapFilter, ConjunctionOfWrappedPartsLeavesEmptyOnesOut) {
  EXPECT_EQ(AndFilters({"objectClass=inetOrgPerson", "(memberOf=cn=a,dc=x)"}),
            "(&(objectClass=inetOrgPerson)(memberOf=cn=a,dc=x))");
  EXPECT_EQ(AndFilters({"(&(objectClass=group)(!(groupType=2)))", "(|)"}),
            "(&(&(objectClass=group)(!(groupType=2)))(|))");
  EXPECT_EQ(AndFilters({"objectClass=inetOrgPerson", ""}), "(&(objectClass=inetOrgPerson))");
}

TEST(LdapFilter, RerootDropsLowerCaseDomainParts) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ou=Sales,dc=corp,dc=example", "o=branch,dc=example", "ou=Sales,o=branch,dc=example"},
      {"ou=people,dc=tavix,dc=test", "dc=second,dc=test", "ou=people,dc=second,dc=test"},
      {"ou=a,ou=b,dc=x", "dc=y", "ou=a,ou=b,dc=y"},
      {"ou=a,DC=x", "dc=y", "ou=a,DC=x,dc=y"},  // only the lower-case form is a domain part
      {"dc=x", "dc=y", "dc=y"},
  };
  for (const auto& [dn, base, want] : cases) EXPECT_EQ(RerootDn(dn, base), want) << dn;
}

}  // namespace
}  // namespace tavix::strings
