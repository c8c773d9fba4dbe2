// The directory user data source of imports and the administrator's user search.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "data/db/upper_case.h"
#include "directory/directory_import_service_impl.h"
#include "directory/list_page.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace {

constexpr std::string_view kImportTypeRule = "rule_import";
// How long a task's list is kept after its last read.
constexpr auto kSnapshotIdle = std::chrono::seconds(600);

template <typename T>
std::string JsonText(const T& record) {
  auto json = models::EncodeJSON(record);
  return json ? *json : std::string();
}
std::string JsonText(const std::vector<model::ImportUserDTO>& users) {
  std::string out = "[";
  for (const auto& u : users) out += (out.size() > 1 ? "," : "") + JsonText(u);
  return out + "]";
}

// The users the query selects, in cache order; the cache itself when it
// selects all.
UserList Select(const UserList& users, const model::ImportDataSourceQuery& q) {
  const auto& include = q.IncludeIDs;
  const auto& exclude = q.ExcludeIDs;
  const bool has_include = include && !include->empty();
  const bool has_exclude = exclude && !exclude->empty();
  if (!users || (!has_include && !has_exclude)) return users;
  std::unordered_set<std::string_view> in, out;
  if (has_include) in.insert(include->begin(), include->end());
  if (has_exclude) out.insert(exclude->begin(), exclude->end());
  auto kept = std::make_shared<std::vector<model::ImportUserDTO>>();
  for (const auto& u : *users) {
    if (has_include && !in.contains(u.ID)) continue;
    if (has_exclude && out.contains(u.ID)) continue;
    kept->push_back(u);
  }
  return kept;
}

}  // namespace

SourcePage CutSourcePage(const std::vector<model::ImportUserDTO>& users, int64_t page_num,
                         int64_t page_size) {
  const auto n = static_cast<__int128>(users.size());
  if (n == 0) return {{}, true};
  __int128 offset = static_cast<__int128>(page_num) * page_size;
  if (offset < 0) offset += n;
  if (offset < 0) offset = 0;
  if (offset >= n) return {{}, true};
  const auto want = static_cast<__int128>(static_cast<uint64_t>(page_size));
  const __int128 end = std::min(n, offset + want);
  return {std::vector<model::ImportUserDTO>(users.begin() + static_cast<int64_t>(offset),
                                            users.begin() + static_cast<int64_t>(end)),
          end == n};
}

model::FetchEntriesReq directoryImportService::sourceRequest(const model::ImportDataSourceQuery& q,
                                                             bool refresh) const {
  model::FetchEntriesReq req;
  req.ImportByRule = q.ImportType == kImportTypeRule;
  req.Refresh = refresh;
  req.Source = q.Source;
  req.SetTopGroup = q.Options && q.Options->SetTopGroup == 1;
  return req;
}

Result<int64_t> directoryImportService::Count(const Context& ctx,
                                              const model::ImportDataSourceQuery& q) {
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("Count entries, query: {}", JsonText(q));
  auto users = refreshCache(ctx, sourceRequest(q, true));
  if (!users) return Fail(users.error());
  markImported();
  auto selected = Select(*users, q);
  if (q.ImportType == kImportTypeRule && l_->Enabled(log::Level::kDebug)) {
    std::vector<model::ImportUserDTO> top(
        selected->begin(), selected->begin() + std::min<size_t>(selected->size(), 5));
    l_->Debugf("Fetch entries, top10 users: {}", JsonText(top));
  }
  l_->Infof("Count entries, count: {}", selected->size());
  if (!q.TaskID.empty()) keepSnapshot(q.TaskID, *users);
  return static_cast<int64_t>(selected->size());
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::Fetch(
    const Context& ctx, const model::ImportDataSourceQuery& q) {
  if (l_->Enabled(log::Level::kDebug)) l_->Debugf("Fetch entries, query: {}", JsonText(q));
  auto users = refreshCache(ctx, sourceRequest(q, true));
  if (!users) return Fail(users.error());
  markImported();
  auto selected = Select(*users, q);
  l_->Infof("Fetch entries, count: {}", selected->size());
  return *selected;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::FetchByPage(
    const Context& ctx, const model::ImportDataSourceQuery& q, const model::NextPager& pager) {
  UserList users;
  if (!q.TaskID.empty()) users = takeSnapshot(q.TaskID);
  if (!users) {
    auto refreshed = refreshCache(ctx, sourceRequest(q, false));
    if (!refreshed) return Fail(refreshed.error());
    users = std::move(*refreshed);
  }
  auto selected = Select(users, q);
  auto page = CutSourcePage(*selected, pager.PageNum, pager.PageSize);
  // The page that reaches the end is the task's last: its list goes.
  if (!q.TaskID.empty() && page.last) dropSnapshot(q.TaskID);
  return std::move(page.users);
}

void directoryImportService::markImported() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
          .count();
  if (auto st = configs_->SetInt64(cfgs::kLdapLastImportedAt, now); !st) {
    l_->Warnf("store ldap.last_imported_at failed: {}", st.error());
  }
}

void directoryImportService::keepSnapshot(const std::string& task_id, UserList users) {
  std::lock_guard lock(cacheMu_);
  dropIdleSnapshots();
  snapshots_[task_id] = {std::move(users), options_.clock->Steady()};
}

UserList directoryImportService::takeSnapshot(const std::string& task_id) {
  std::lock_guard lock(cacheMu_);
  dropIdleSnapshots();
  auto it = snapshots_.find(task_id);
  if (it == snapshots_.end()) return nullptr;
  it->second.last_read = options_.clock->Steady();
  return it->second.users;
}

void directoryImportService::dropSnapshot(const std::string& task_id) {
  std::lock_guard lock(cacheMu_);
  auto it = snapshots_.find(task_id);
  if (it == snapshots_.end()) return;
  // The shared list is still the one the task counted unless a read renewed
  // it meanwhile. Once the task has read its last page it holds the whole
  // directory for nobody: it goes, and a later read without a task reads
  // the directory again.
  if (cachedUsers_ == it->second.users) cachedUsers_.reset();
  snapshots_.erase(it);
}

void directoryImportService::dropIdleSnapshots() {
  const auto now = options_.clock->Steady();
  std::erase_if(snapshots_,
                [&](const auto& s) { return now - s.second.last_read >= kSnapshotIdle; });
}

Result<UserList> directoryImportService::refreshCache(const Context& ctx,
                                                      model::FetchEntriesReq req) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  if (!req.Refresh) {
    std::lock_guard lock(cacheMu_);
    if (cachedUsers_ && !cachedUsers_->empty()) return cachedUsers_;
  }
  Result<std::vector<model::ImportUserDTO>> fresh =
      base->LdapImpl == define::kLdapImplEntraID
          ? cacheEntraUsers(ctx, req)
          : (req.AllGroup = base->LdapImpl == define::kLdapImplGoogleLdap,
             cacheLdapUsers(ctx, req));
  if (!fresh) return Fail(fresh.error());
  auto list = std::make_shared<const std::vector<model::ImportUserDTO>>(std::move(*fresh));
  std::lock_guard lock(cacheMu_);
  cachedUsers_ = list;
  return UserList(list);
}

Result<directoryImportService::RuleMap> directoryImportService::groupRuleMap(const Context& ctx) {
  auto rules = ListImportRules(ctx);
  if (!rules) return Fail(rules.error());
  auto vqs = envManager_->IsVQSEnabled(ctx);
  if (!vqs) return Fail(vqs.error());
  RuleMap out;
  if (!*vqs || !rules->Rules.empty()) {
    for (const auto& r : rules->Rules) out.map[r.ThirdPartGroupID].push_back(r.QRVGroupID);
  } else {
    std::map<std::string, std::string> by_external;
    for (const auto& g : rules->QRVGroups) by_external[g.ExternalId] = g.UniqueId;
    for (const auto& g : rules->ThirdPartGroups) {
      auto it = by_external.find(g.ID);
      if (it != by_external.end()) out.map[g.ID].push_back(it->second);
    }
    if (l_->Enabled(log::Level::kDebug)) {
      l_->Debugf("getGroupRule, vqs group rule map: {}", nlohmann::json(out.map).dump());
    }
  }
  out.listing = std::move(*rules);
  return out;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::cacheLdapUsers(
    const Context& ctx, model::FetchEntriesReq req) {
  if (l_->Enabled(log::Level::kDebug)) {
    l_->Debugf(
        "fetchEntries, req: {}",
        fmt::format("{{OnlyGroup:{} ImportByRule:{} Refresh:{} Source:{} SetTopGroup:{} "
                    "AllGroup:{} SkipFiltering:{}}}",
                    req.OnlyGroup, req.ImportByRule, req.Refresh, static_cast<int64_t>(req.Source),
                    req.SetTopGroup, req.AllGroup, req.SkipFiltering));
  }
  auto rules = groupRuleMap(ctx);
  if (!rules) return Fail(rules.error());
  if (req.ImportByRule) {
    l_->Debugf("fetchEntries, list rules");
    if (rules->listing.Rules.empty()) {
      return Fail(errs::NewError(kCodeEmptyImportRule, Error::New("empty import rule")));
    }
    for (const auto& g : rules->listing.ThirdPartGroups) {
      if (rules->map.contains(g.ID)) req.AcceptGroupDNs.push_back(g.Dn);
    }
    if (req.AcceptGroupDNs.empty()) {
      return Fail(
          errs::NewError(kCodeEmptyImportRuleGroups, Error::New("import rule empty groups")));
    }
  }
  model::LdapIntegrationConfig mapping;
  if (req.AttrMapping) {
    mapping = *req.AttrMapping;
  } else {
    l_->Debugf("fetchEntries, get ldap integration config");
    auto read = directoryService_->GetLdapIntegrationConfig(ctx);
    if (!read) return Fail(read.error());
    mapping = std::move(*read);
  }
  // Each page of user entries is parsed as it is read and goes: the whole
  // directory is never held as entries.
  auto transfer = directoryEntryService_->StartTransfer(mapping);
  size_t entries = 0;
  req.OnUserPage = [&](model::LDAPEntries& page, const model::LDAPEntries& groups) {
    entries += page.size();
    transfer->AddPage(page, groups);
    page.Items.clear();
    return Ok();
  };
  l_->Debugf("fetchEntries, do fetch entries");
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  if (entries == 0) {
    return Fail(errs::NewError(kCodeEntriesEmpty, Error::New("user entries is empty")));
  }
  l_->Debugf("fetchEntries, transfer entries");
  auto users = [&] {
    model::ImportEntriesReq transfer_req;
    transfer_req.Groups = std::move(fetched->Groups);
    transfer_req.ImportByRule = req.ImportByRule;
    transfer_req.GroupMatchQrvGroupsM = std::move(rules->map);
    transfer_req.GroupOnly = req.OnlyGroup;
    transfer_req.AttributeMapping = std::move(mapping);
    transfer_req.Source = req.Source;
    transfer_req.AcceptGroupDNs = req.AcceptGroupDNs;
    transfer_req.QrvTopGroupID = req.QrvTopGroupID;
    transfer_req.SetTopGroup = req.SetTopGroup;
    return transfer->Finish(ctx, transfer_req);
  }();  // the group entries go with the request
  if (!users) return Fail(users.error());
  l_->Infof("fetchEntries, transfer: {}", users->size());
  return users;
}

Result<directoryImportService::EntraGroupRule> directoryImportService::getGroupRule(
    const Context& ctx, bool by_rule) {
  auto rules = groupRuleMap(ctx);
  if (!rules) return Fail(rules.error());
  EntraGroupRule out;
  auto rule_groups = [&] {
    for (const auto& g : rules->listing.ThirdPartGroups) {
      if (rules->map.contains(g.ID)) out.GroupIds.push_back(g.ID);
    }
  };
  if (by_rule) {
    if (rules->listing.Rules.empty()) {
      return Fail(errs::NewError(kCodeEmptyImportRule, Error::New("empty import rule")));
    }
    rule_groups();
    if (out.GroupIds.empty()) {
      return Fail(
          errs::NewError(kCodeEmptyImportRuleGroups, Error::New("import rule empty groups")));
    }
  } else {
    auto mapping = directoryService_->GetLdapIntegrationConfig(ctx);
    if (!mapping) return Fail(mapping.error());
    if (mapping->ConnectAllOus) {
      out.AllUser = true;
      rule_groups();
    } else {
      auto ids =
          adOuDao_->ListOuIdsByIds(ctx, mapping->ConnectOuIds.value_or(std::vector<std::string>{}));
      if (!ids) return Fail(ids.error());
      out.GroupIds = std::move(*ids);
    }
  }
  out.GroupQrvM = std::move(rules->map);
  return out;
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::cacheEntraUsers(
    const Context& ctx, const model::FetchEntriesReq& req) {
  l_->Debugf("cacheEntraUsers, req: {{ImportByRule:{} Source:{}}}", req.ImportByRule,
             static_cast<int64_t>(req.Source));
  auto rule = getGroupRule(ctx, req.ImportByRule);
  if (!rule) return Fail(rule.error());
  std::vector<model::EntraUser> users;
  if (rule->AllUser) {
    auto all = entraService_->ListAllUsers(ctx);
    if (!all) {
      l_->Warnf("Failed to fetch entra users: {}", all.error());
      return Fail(all.error());
    }
    auto groups = entraService_->ListUserGroupsMap(ctx, rule->GroupIds);
    if (!groups) {
      l_->Warnf("Failed to fetch entra users groups: {}", groups.error());
      return Fail(groups.error());
    }
    users = std::move(*all);
    for (auto& u : users) {
      auto it = groups->find(u.ID);
      u.GroupIds = it == groups->end() ? std::vector<std::string>{} : it->second;
    }
  } else {
    auto members = entraService_->ListGroupMembers(ctx, rule->GroupIds);
    if (!members) {
      l_->Warnf("Failed to fetch entra users: {}", members.error());
      return Fail(members.error());
    }
    users = std::move(*members);
  }
  std::vector<model::ImportUserDTO> out;
  out.reserve(users.size());
  for (auto& u : users) {
    if (!u.AccountEnabled) continue;
    model::ImportUserDTO dto;
    dto.ID = u.ID;
    dto.ThirdPartyID = u.ID;
    dto.FirstName = std::move(u.GivenName);
    dto.LastName = std::move(u.Surname);
    dto.Email = !options_.entra_use_upn && !u.Email.empty() ? std::move(u.Email)
                                                            : std::move(u.UserPrincipalName);
    std::vector<std::string> ids;
    for (const auto& g : u.GroupIds.value_or(std::vector<std::string>{})) {
      auto it = rule->GroupQrvM.find(g);
      if (it == rule->GroupQrvM.end()) continue;
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    dto.QrvGroupsIds = std::move(ids);
    out.push_back(std::move(dto));
  }
  // Nothing connected, or connected groups without an enabled member, is no
  // answer to import, as with the other directories: an import of nobody
  // would take every user it brought before for gone.
  if (out.empty()) {
    l_->Warnf("cacheEntraUsers, no enabled user in the import scope");
    return Fail(errs::NewError(kCodeEntriesEmpty, Error::New("user entries is empty")));
  }
  return out;
}

Result<ListPage<model::LdapUser>> directoryImportService::ListAdUsersByPage(
    const Context& ctx, const model::ListAdUsersParams& params) {
  auto entra = isEntra(ctx);
  if (!entra) return Fail(entra.error());
  if (*entra) {
    auto page = entraService_->ListUsersByPage(ctx, params.Query, static_cast<int>(params.Num),
                                               static_cast<int>(params.Size));
    if (!page) return Fail(page.error());
    std::vector<model::LdapUser> users;
    for (auto& u : page->users) {
      model::LdapUser l;
      l.UniqueIdentifier = u.ID;
      l.Email = u.Email;
      l.FirstName = u.GivenName;
      l.LastName = u.Surname;
      l.Username = u.UserPrincipalName;
      l.DN = u.UserPrincipalName;
      users.push_back(std::move(l));
    }
    const auto count = static_cast<int64_t>(users.size());
    return ListPage<model::LdapUser>{std::move(users), {params.Num, count, page->total}};
  }
  model::FetchEntriesReq req;
  req.SkipFiltering = true;
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  model::ImportEntriesReq parse;
  parse.Users = std::move(fetched->Users);
  parse.Groups = std::move(fetched->Groups);
  parse.AttributeMapping = std::move(fetched->AttributeMapping);
  auto users = directoryEntryService_->ParseUserEntries(ctx, parse);
  if (!users) return Fail(users.error());
  if (params.Query && !params.Query->empty()) {
    const std::string q = db::ToUpperSimple(*params.Query);
    std::erase_if(*users, [&](const model::LdapUser& u) {
      for (const auto* field : {&u.Email, &u.Username, &u.FirstName, &u.LastName}) {
        if (db::ToUpperSimple(*field).find(q) != std::string::npos) return false;
      }
      return true;
    });
  }
  const auto total = static_cast<int64_t>(users->size());
  auto page = CutPage(std::move(*users), params.Num, params.Size);
  const auto count = static_cast<int64_t>(page.size());
  return ListPage<model::LdapUser>{std::move(page), {params.Num, count, total}};
}

Result<bool> directoryImportService::CheckAndSetVqsEnabled() {
  return envManager_->IsVQSEnabled(Context::Background());
}

}  // namespace tavix::directory
