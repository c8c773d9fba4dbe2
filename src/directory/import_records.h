// Parsed directory users turned into the import records the import engine
// stages: the users an import must not see are dropped, and each one left
// gets the platform groups the import rules give its directory groups.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data/directory/fetch.h"
#include "data/directory/users.h"
#include "data/platform/transfer.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// Leaves out, in place and keeping the order, the users outside the rule
// groups (by rule) and, from Active Directory, the disabled ones.
void filterEntries(const model::ImportEntriesReq& req, std::vector<model::LdapUser>& users);

// The platform groups of a user's directory groups by the rule map, each
// once, in the order of first appearance.
std::vector<std::string> getMatchQrvGroups(
    const std::vector<std::string>& group_dns,
    const std::map<std::string, std::string, std::less<>>& group_id_by_dn,
    const std::map<std::string, std::vector<std::string>>& rules);

// One import record per user, with the top group for users of no rule group
// when the request asks for it (never by rule). Each user's texts move into
// its record, so the users and the records are not held twice.
std::vector<model::ImportUserDTO> TranslateLdapUsers(log::Logger& l,
                                                     std::vector<model::LdapUser> users,
                                                     const std::vector<model::LdapGroup>& groups,
                                                     const model::ImportEntriesReq& req);

}  // namespace tavix::directory
