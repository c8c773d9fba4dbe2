// LDIF seeds for the slapd harness: users with passwords in nested units,
// groups (one nested in another) and a second base. slapadd bypasses the
// memberof overlay, so the generator writes "memberOf" itself.
#pragma once

#include <string>

namespace tavix::testing {

struct SeedOptions {
  int users = 2500;           // uid=user-NNNN under the units of ou=people
  int groups = 10;            // cn=group-NN under ou=groups
  int second_base_users = 5;  // uid=second-NN,ou=people of the second base
};

struct SeedLdif {
  std::string first;   // the first base (SlapdServer::kBase)
  std::string second;  // the second base (SlapdServer::kSecondBase)
};

SeedLdif MakeSeedLdif(const SeedOptions& options = {});

// Names in the seed. User i (from 0) lives in ou=people, ou=eng,ou=people or
// ou=backend,ou=eng,ou=people by i % 3 and belongs to group i % groups;
// group-01 is also a member of group-00.
std::string SeedUserUid(int i);
std::string SeedUserDn(int i);
std::string SeedUserPassword(int i);
std::string SeedUserMail(int i);
std::string SeedGroupDn(int g);
std::string SeedSecondUserDn(int i);
inline constexpr const char* kSeedPeopleDn = "ou=people,dc=tavix,dc=test";
inline constexpr const char* kSeedGroupsDn = "ou=groups,dc=tavix,dc=test";
inline constexpr const char* kSeedUserFilter = "(objectClass=inetOrgPerson)";

}  // namespace tavix::testing
