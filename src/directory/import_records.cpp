/*
 * Filters parsed directory users and turns the remaining ones into import records in the same
 * order. A user's group DNs are resolved in two steps, from DN to directory group id and from
 * there through the rule map to platform groups. The functions share no state and take their
 * choices from the request. Filtering has to come first, because the translation consumes the
 * users and drops none itself.
 */
#include "directory/import_records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace tavix::directory {
namespace {

// How many users get their group ids written to the debug log.
constexpr size_t kLoggedUsers = 10;

}  // namespace

// By rule, a user needs at least one accepted group DN, so users without groups are dropped, and
// an empty accept list drops everyone. The set holds views into the request's DNs, which must stay
// unchanged during the call.
void filterEntries(const model::ImportEntriesReq& req, std::vector<model::LdapUser>& users) {
  std::unordered_set<std::string_view> accepted;
  if (req.ImportByRule) accepted.insert(req.AcceptGroupDNs.begin(), req.AcceptGroupDNs.end());
  std::erase_if(users, [&](const model::LdapUser& u) {
    if (req.ImportByRule &&
        std::none_of(u.GroupDNs.begin(), u.GroupDNs.end(),
                     [&](const std::string& dn) { return accepted.contains(dn); })) {
      return true;
    }
    // Disabled users from other sources stay in, and their status travels with the record.
    return req.Source == define::ImportUserSource::kAd &&
           u.AttributeStatus() == model::UserAttributeStatus::kDisabled;
  });
}

// DNs without a known group, and groups without a rule, are skipped. If a user's two groups map to
// [p1, p2] and [p2, p3], the result is [p1, p2, p3].
std::vector<std::string> getMatchQrvGroups(
    const std::vector<std::string>& group_dns,
    const std::map<std::string, std::string, std::less<>>& group_id_by_dn,
    const std::map<std::string, std::vector<std::string>>& rules) {
  std::vector<std::string> out;
  if (group_dns.empty() || rules.empty()) return out;
  std::unordered_set<std::string_view> seen;
  for (const auto& dn : group_dns) {
    auto group = group_id_by_dn.find(dn);
    if (group == group_id_by_dn.end()) continue;
    auto rule = rules.find(group->second);
    if (rule == rules.end()) continue;
    for (const auto& id : rule->second) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

std::vector<model::ImportUserDTO> TranslateLdapUsers(log::Logger& l,
                                                     std::vector<model::LdapUser> users,
                                                     const std::vector<model::LdapGroup>& groups,
                                                     const model::ImportEntriesReq& req) {
  l.Debugf("Transfer entries, top qrv id:{}, setTopGroup:{}", req.QrvTopGroupID, req.SetTopGroup);
  std::map<std::string, std::string, std::less<>> group_id_by_dn;
  // When two groups share a DN, the later one gives the id.
  for (const auto& g : groups) group_id_by_dn[g.DN] = g.ID;
  const bool top_group = !req.ImportByRule && req.SetTopGroup && !req.QrvTopGroupID.empty();
  std::vector<model::ImportUserDTO> out;
  out.reserve(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    model::LdapUser& u = users[i];
    l.Debugf("Transfer entries status, user: {}, status: {}", u.UniqueIdentifier,
             u.UserAccountControl);
    auto ids = getMatchQrvGroups(u.GroupDNs, group_id_by_dn, req.GroupMatchQrvGroupsM);
    // The top group is only a fallback: a user who matched any rule keeps just the matched groups.
    if (top_group && ids.empty()) ids.push_back(req.QrvTopGroupID);
    // The level is tested first so that the ids are not turned into JSON for a message nobody
    // logs.
    if (i < kLoggedUsers && l.Enabled(log::Level::kDebug)) {
      l.Debugf("Transfer entries, user: {}, groupIds: {}", u.UniqueIdentifier,
               nlohmann::json(ids).dump());
    }
    // Read while the user is still whole, before its fields are moved out below.
    const auto status = u.AttributeStatus();
    model::ImportUserDTO dto;
    dto.ID = std::move(u.UniqueIdentifier);
    dto.FirstName = std::move(u.FirstName);
    dto.LastName = std::move(u.LastName);
    dto.Email = std::move(u.Email);
    dto.Attribute = models::Any::Object{
        {"dn", models::Any(std::move(u.DN))},
        {"status", models::Any(static_cast<int64_t>(status))},
        {"display_name", models::Any(std::move(u.DisplayName))},
    };
    dto.Source = req.Source;
    dto.QrvGroupsIds = std::move(ids);
    dto.SourceStatus = status;
    dto.PreviousID = std::move(u.PreviousID);
    out.push_back(std::move(dto));
    u = model::LdapUser{};  // what is left of the user goes now
  }
  return out;
}

}  // namespace tavix::directory
