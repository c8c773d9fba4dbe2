// The requests and answers between the directory connectors' fetching,
// listing and parsing steps.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/define/enums.h"
#include "data/directory/entry.h"
#include "data/directory/settings.h"

namespace tavix::model {

// The options of one read from the directory.
struct FetchEntriesReq {
  bool OnlyGroup = false;
  bool OnlyOu = false;
  bool ImportByRule = false;
  std::vector<std::string> AcceptGroupDNs;
  std::optional<LdapIntegrationConfig> AttrMapping;
  bool Refresh = false;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::vector<std::string> AcceptOuDNs;
  std::string QrvTopGroupID;
  bool SetTopGroup = false;
  bool AllGroup = false;
  bool SkipFiltering = false;
  // When set, the user entries go to it a page at a time as they are read
  // (their ranged members complete), with the group entries, and the answer
  // holds none of them.
  std::function<Status(LDAPEntries& users, const LDAPEntries& groups)> OnUserPage;
  // The read goes over a bound connection of its own, closed at its end, so
  // that no other paged search of the shared connection can end its paging
  // while it waits between pages.
  bool OwnConnection = false;
  // Attributes read from the user entries beside those of the mapping.
  std::vector<std::string> ExtraUserFields;
};

struct FetchEntriesResp {
  LDAPEntries Users;
  LDAPEntries Groups;
  LDAPEntries OtherEntries;
  LdapIntegrationConfig AttributeMapping;  // the mapping used
  // The DNs of the referrals met among the users (search references, and
  // referral objects, which are left out of Users): parts of the directory
  // the answer does not show.
  std::vector<std::string> Referrals;
};

// What the entry conversion turns into import records.
struct ImportEntriesReq {
  LDAPEntries Users;
  LDAPEntries Groups;
  std::string ImportID;
  bool GroupOnly = false;
  int64_t Size = 0;
  bool ImportByRule = false;
  // Directory group id to the ids of the platform groups it is matched to.
  std::map<std::string, std::vector<std::string>> GroupMatchQrvGroupsM;
  LdapIntegrationConfig AttributeMapping;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::vector<std::string> AcceptGroupDNs;
  std::string QrvTopGroupID;
  bool SetTopGroup = false;
};

}  // namespace tavix::model
