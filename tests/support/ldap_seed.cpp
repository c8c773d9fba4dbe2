#include "support/ldap_seed.h"

#include <fmt/format.h>

#include <vector>

namespace tavix::testing {
namespace {

std::string UnitOf(int i) {
  switch (i % 3) {
    case 0:
      return kSeedPeopleDn;
    case 1:
      return fmt::format("ou=eng,{}", kSeedPeopleDn);
    default:
      return fmt::format("ou=backend,ou=eng,{}", kSeedPeopleDn);
  }
}

void Unit(std::string& out, const std::string& dn, const std::string& ou) {
  out += fmt::format("dn: {}\nobjectClass: organizationalUnit\nou: {}\n\n", dn, ou);
}

}  // namespace

std::string SeedUserUid(int i) { return fmt::format("user-{:04d}", i); }
std::string SeedUserDn(int i) { return fmt::format("uid={},{}", SeedUserUid(i), UnitOf(i)); }
std::string SeedUserPassword(int i) { return fmt::format("pass-{:04d}", i); }
std::string SeedUserMail(int i) { return fmt::format("{}@tavix.test", SeedUserUid(i)); }
std::string SeedGroupDn(int g) { return fmt::format("cn=group-{:02d},{}", g, kSeedGroupsDn); }
std::string SeedSecondUserDn(int i) {
  return fmt::format("uid=second-{:02d},ou=people,dc=second,dc=test", i);
}

SeedLdif MakeSeedLdif(const SeedOptions& options) {
  SeedLdif out;
  std::string& s = out.first;
  s += "dn: dc=tavix,dc=test\nobjectClass: dcObject\nobjectClass: organization\n"
       "dc: tavix\no: Tavix\n\n";
  Unit(s, kSeedPeopleDn, "people");
  Unit(s, fmt::format("ou=eng,{}", kSeedPeopleDn), "eng");
  Unit(s, fmt::format("ou=backend,ou=eng,{}", kSeedPeopleDn), "backend");
  Unit(s, kSeedGroupsDn, "groups");
  int groups = options.groups;
  for (int i = 0; i < options.users; ++i) {
    s += fmt::format(
        "dn: {}\nobjectClass: inetOrgPerson\nuid: {}\ncn: User {:04d}\nsn: {:04d}\n"
        "givenName: User\nmail: {}\nemployeeNumber: {}\nuserPassword: {}\n",
        SeedUserDn(i), SeedUserUid(i), i, i, SeedUserMail(i), i, SeedUserPassword(i));
    if (groups > 0) s += fmt::format("memberOf: {}\n", SeedGroupDn(i % groups));
    s += "\n";
  }
  for (int g = 0; g < groups; ++g) {
    s += fmt::format("dn: {}\nobjectClass: groupOfNames\ncn: group-{:02d}\n", SeedGroupDn(g), g);
    bool any = false;
    for (int i = g; i < options.users; i += groups) {
      s += fmt::format("member: {}\n", SeedUserDn(i));
      any = true;
    }
    if (g == 0 && groups > 1) {
      s += fmt::format("member: {}\n", SeedGroupDn(1));
      any = true;
    }
    // groupOfNames needs a member; an empty group names itself.
    if (!any) s += fmt::format("member: {}\n", SeedGroupDn(g));
    if (g == 1) s += fmt::format("memberOf: {}\n", SeedGroupDn(0));
    s += "\n";
  }
  std::string& t = out.second;
  t += "dn: dc=second,dc=test\nobjectClass: dcObject\nobjectClass: organization\n"
       "dc: second\no: Second\n\n";
  Unit(t, "ou=people,dc=second,dc=test", "people");
  for (int i = 0; i < options.second_base_users; ++i) {
    t += fmt::format(
        "dn: {}\nobjectClass: inetOrgPerson\nuid: second-{:02d}\ncn: Second {:02d}\n"
        "sn: {:02d}\nmail: second-{:02d}@second.test\nuserPassword: second-pass-{:02d}\n\n",
        SeedSecondUserDn(i), i, i, i, i, i);
  }
  return out;
}

}  // namespace tavix::testing
