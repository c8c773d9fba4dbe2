// The unit and group listings of the directory import service.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>

#include "data/db/upper_case.h"
#include "directory/directory_import_service_impl.h"
#include "directory/list_page.h"

namespace tavix::directory {
namespace {

// Name and DN both get the group's name, so two groups of the same name give units with equal DNs,
// and only OuID tells them apart.
model::AdOu OuOfEntraGroup(const model::ThirdPartGroup& g) {
  model::AdOu ou;
  ou.Name = g.Name;
  ou.DN = g.Name;
  ou.OuID = g.ID;
  return ou;
}

// Only the text is folded here, so the caller must pass a query already put through ToUpperSimple;
// a lower-case query would miss its matches.
bool Contains(std::string_view text, const std::string& upper_query) {
  return db::ToUpperSimple(text).find(upper_query) != std::string::npos;
}

}  // namespace

// Splits the units into shown and hidden ones, each list in input order. Only the Google kind
// hides any: a unit whose DN has exactly one "ou=" part, being Users or Groups.
// "ou=Users,dc=example,dc=com" is hidden, while "ou=Sales,ou=Users,dc=example,dc=com" has two such
// parts and stays visible. The comparison is case-sensitive, so a part written "OU=Users" is not
// counted.
std::pair<std::vector<model::AdOu>, std::vector<model::AdOu>> filterHiddenOus(
    std::string_view kind, std::vector<model::AdOu> ous) {
  std::vector<model::AdOu> visible, hidden;
  for (auto& ou : ous) {
    bool hide = false;
    if (kind == define::kLdapImplGoogleLdap) {
      std::vector<std::string_view> names;
      std::string_view dn = ou.DN;
      while (!dn.empty()) {
        size_t comma = dn.find(',');
        std::string_view part = dn.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.starts_with("ou=")) names.push_back(part.substr(3));
        // The last part has to end the loop here: npos + 1 wraps to 0, so remove_prefix would take
        // nothing away and the loop would never finish.
        if (comma == std::string_view::npos) break;
        dn.remove_prefix(comma + 1);
      }
      // The names are views into ou.DN, so the decision has to be made before the unit is moved
      // into its list.
      hide = names.size() == 1 && (names[0] == "Users" || names[0] == "Groups");
    }
    (hide ? hidden : visible).push_back(std::move(ou));
  }
  return {std::move(visible), std::move(hidden)};
}

// A Result<bool> has two levels: callers test the Result for failure first and then dereference it
// for the answer. Testing only the Result would take every successful read for Entra.
Result<bool> directoryImportService::isEntra(const Context& ctx) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  return base->LdapImpl == define::kLdapImplEntraID;
}

// A refresh is honoured only while the directory service reports itself activated; otherwise the
// stored list answers. An empty store leads to a full sync in either case, so a first call fills
// it even without a refresh.
Result<std::vector<model::AdOu>> directoryImportService::ListAdOus(
    const Context& ctx, bool refresh, const define::LdapImplType& kind,
    const std::vector<std::string>& connect_ou_ids) {
  auto activated = directoryService_->IsActivated();
  if (!activated) return Fail(activated.error());
  if (refresh && *activated) return fullSyncOus(ctx, kind, connect_ou_ids);
  auto stored = adOuDao_->List(ctx);
  if (!stored) return Fail(stored.error());
  if (stored->empty()) return fullSyncOus(ctx, kind, connect_ou_ids);
  return stored;
}

// Reads the units from the directory without touching the store. `hidden` may be null, in which
// case the hidden units are dropped; fullSyncOus passes a list because the store is told about
// them too.
Result<std::vector<model::AdOu>> directoryImportService::readOus(const Context& ctx,
                                                                 std::string_view kind,
                                                                 std::vector<model::AdOu>* hidden) {
  model::FetchEntriesReq req;
  req.OnlyOu = true;
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  auto ous =
      directoryEntryService_->ParseOuEntries(ctx, fetched->OtherEntries, fetched->AttributeMapping);
  if (!ous) return Fail(ous.error());
  auto [visible, hide] = filterHiddenOus(kind, std::move(*ous));
  if (hidden != nullptr) *hidden = std::move(hide);
  // A structured binding is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(visible);
}

// Replaces a page-wise view with a full read and answers from the store. ouFullSyncMutex_ is held
// from the read to the end, so full syncs run one after another and an older read cannot be saved
// over a newer one. ouStoreMutex_ is taken second and only for the write, so ListAdOusByPage can
// save its page while a slow directory read is under way. Keep that lock order.
Result<std::vector<model::AdOu>> directoryImportService::fullSyncOus(
    const Context& ctx, const define::LdapImplType& kind,
    const std::vector<std::string>& connect_ou_ids) {
  std::lock_guard sync(ouFullSyncMutex_);
  std::vector<model::AdOu> ous, hidden;
  // For Entra the groups stand in for units, and `hidden` stays empty. A failed read returns
  // before SaveOus, so the stored units are left as they were.
  if (kind.String() == define::kLdapImplEntraID) {
    auto groups = entraService_->ListGroups(ctx, true, {});
    if (!groups) {
      l_->Warnf("Failed to fetch entra groups: {}", groups.error());
      return Fail(groups.error());
    }
    for (const auto& g : *groups) ous.push_back(OuOfEntraGroup(g));
  } else {
    auto read = readOus(ctx, kind.String(), &hidden);
    if (!read) return Fail(read.error());
    ous = std::move(*read);
  }
  l_->Infof("ListAdOus, ous: {}, connectOuIds: {}", ous.size(), connect_ou_ids.size());
  {
    std::lock_guard store(ouStoreMutex_);
    if (auto st = adOuDao_->SaveOus(ctx, ous, hidden, connect_ou_ids); !st) {
      return Fail(st.error());
    }
  }
  // The answer is read back from the store rather than built from `ous`, and after the store lock
  // is released, so it can already include a page saved in between.
  return adOuDao_->List(ctx);
}

// Entra does the search and paging itself; for the other kinds all units are read, filtered and
// cut here. The page is saved before it is returned, and a refresh, if asked for, goes on in the
// background after that.
Result<ListPage<model::AdOu>> directoryImportService::ListAdOusByPage(
    const Context& ctx, const model::ListAdOusParams& params) {
  auto entra = isEntra(ctx);
  if (!entra) return Fail(entra.error());
  std::vector<model::AdOu> page;
  int64_t total = 0;
  if (*entra) {
    auto groups = entraService_->ListGroupsByPage(ctx, params.Query, static_cast<int>(params.Num),
                                                  static_cast<int>(params.Size));
    if (!groups) {
      l_->Warnf("Failed to fetch entra groups: {}", groups.error());
      return Fail(groups.error());
    }
    for (const auto& g : groups->groups) page.push_back(OuOfEntraGroup(g));
    total = groups->total;
  } else {
    auto ous = readOus(ctx, params.Impl, nullptr);
    if (!ous) return Fail(ous.error());
    if (params.Query && !params.Query->empty()) {
      const std::string q = db::ToUpperSimple(*params.Query);
      std::erase_if(*ous, [&](const model::AdOu& ou) { return !Contains(ou.Name, q); });
    }
    // The total counts the matches before the cut: 45 units of which 23 match the query give a
    // total of 23, whatever the page size. CutPage takes the list over, so the size must be read
    // first.
    total = static_cast<int64_t>(ous->size());
    page = CutPage(std::move(*ous), params.Num, params.Size);
  }
  if (!page.empty()) {
    std::lock_guard store(ouStoreMutex_);
    // The page continues as the rows SaveOnly hands back, not as the units that were read. An
    // empty page skips both the lock and the store.
    auto saved = adOuDao_->SaveOnly(ctx, std::move(page));
    if (!saved) return Fail(saved.error());
    page = std::move(*saved);
  }
  if (params.Refresh) {
    // The task can outlive the request, so it copies the kind and the ids instead of referring to
    // `params`, and runs on a background context rather than `ctx`. Its failure is only logged,
    // since the page has already been answered.
    background_.Start([this, kind = define::LdapImplType(params.Impl), ids = params.ConnectOuIds] {
      auto r = ListAdOus(Context::Background(), true, kind, ids);
      if (!r) l_->Warnf("failed to ListAdOus: {}", r.error());
      if (options_.on_background_task) options_.on_background_task();
    });
  }
  // Counted before the page is moved into the result, as its size could not be relied on
  // afterwards.
  const auto count = static_cast<int64_t>(page.size());
  return ListPage<model::AdOu>{std::move(page), {params.Num, count, total}};
}

// The groups import rules may refer to, within the configured scope. ListImportRules and
// FetchGroup both read them here, so a change of scope affects the two alike.
Result<std::vector<model::ThirdPartGroup>> directoryImportService::fetchRuleGroups(
    const Context& ctx) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  if (base->LdapImpl == define::kLdapImplEntraID) return fetchRuleEntraGroups(ctx);
  return fetchLDAPGroups(ctx, base->LdapImpl == define::kLdapImplGoogleLdap, false);
}

// Unless all units are connected, the configured unit ids are first looked up in the unit store,
// and the ids found there narrow the group listing. A configuration without ConnectOuIds counts as
// an empty list, not as all units.
Result<std::vector<model::ThirdPartGroup>> directoryImportService::fetchRuleEntraGroups(
    const Context& ctx) {
  auto mapping = directoryService_->GetLdapIntegrationConfig(ctx);
  if (!mapping) return Fail(mapping.error());
  std::vector<std::string> ids;
  if (!mapping->ConnectAllOus) {
    auto found =
        adOuDao_->ListOuIdsByIds(ctx, mapping->ConnectOuIds.value_or(std::vector<std::string>{}));
    if (!found) return Fail(found.error());
    ids = std::move(*found);
  }
  auto groups = entraService_->ListGroups(ctx, mapping->ConnectAllOus, ids);
  if (!groups) {
    l_->Warnf("Failed to fetch entra groups: {}", groups.error());
    return Fail(groups.error());
  }
  return groups;
}

// The two flags go to the fetch unchanged. Rule groups keep the filtering, while the paged listing
// and directoryGroupIds set both flags to see the directory beyond the import scope.
Result<std::vector<model::ThirdPartGroup>> directoryImportService::fetchLDAPGroups(
    const Context& ctx, bool all_group, bool skip_filtering) {
  model::FetchEntriesReq req;
  req.OnlyGroup = true;
  req.AllGroup = all_group;
  req.SkipFiltering = skip_filtering;
  auto fetched = directoryService_->FetchEntries(ctx, req);
  if (!fetched) return Fail(fetched.error());
  auto parsed =
      directoryEntryService_->ParseGroupEntries(ctx, fetched->Groups, fetched->AttributeMapping);
  if (!parsed) return Fail(parsed.error());
  return LinkGroups(std::move(*parsed));
}

// Works in two passes: the first finds each group's parent by the DN after its first comma, the
// second walks up those links to build the full name and the id path. With "cn=eng,dc=x" and
// "cn=dev,cn=eng,dc=x", the second becomes "eng / dev". DNs must match to the letter, including
// case and spaces.
std::vector<model::ThirdPartGroup> LinkGroups(std::vector<model::LdapGroup> groups) {
  std::map<std::string, size_t, std::less<>> by_dn;
  for (size_t i = 0; i < groups.size(); ++i) by_dn[groups[i].DN] = i;
  for (auto& g : groups) {
    size_t comma = g.DN.find(',');
    if (comma == std::string::npos) continue;
    auto parent = by_dn.find(std::string_view(g.DN).substr(comma + 1));
    if (parent == by_dn.end()) continue;
    // UpDN is set only when the parent is in the list itself, so a group whose parent was not read
    // counts as a top one in the second pass.
    g.UpID = groups[parent->second].ID;
    g.UpDN = groups[parent->second].DN;
  }
  std::vector<model::ThirdPartGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    model::ThirdPartGroup t{g.ID, g.Name, g.DN, g.Name, g.UpID, {}};
    if (!g.UpDN.empty()) {
      std::vector<std::string> names, ids;
      // A DN index entry is the last group of that DN; a cycle cannot arise
      // since each parent DN is strictly shorter than its child's.
      for (const model::LdapGroup* at = &g; at != nullptr;) {
        names.push_back(at->Name);
        if (at->UpDN.empty()) break;
        // Reached only by a group with a parent, so the path leaves out the topmost ancestor and
        // ends with the group's own id: for A above B above C, C gets the ids of B and C.
        ids.push_back(at->ID);
        auto up = by_dn.find(at->UpDN);
        at = up == by_dn.end() ? nullptr : &groups[up->second];
      }
      std::reverse(names.begin(), names.end());
      std::reverse(ids.begin(), ids.end());
      t.FullName = fmt::format("{}", fmt::join(names, " / "));
      t.UpIds = std::move(ids);
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<ListPage<model::ThirdPartGroup>> directoryImportService::ListAdGroupsByPage(
    const Context& ctx, const model::ListAdGroupsParams& params) {
  auto entra = isEntra(ctx);
  if (!entra) return Fail(entra.error());
  if (*entra) {
    auto groups = entraService_->ListGroupsByPage(ctx, params.Query, static_cast<int>(params.Num),
                                                  static_cast<int>(params.Size));
    if (!groups) return Fail(groups.error());
    const auto count = static_cast<int64_t>(groups->groups.size());
    return ListPage<model::ThirdPartGroup>{std::move(groups->groups),
                                           {params.Num, count, groups->total}};
  }
  // Both flags are set so that the listing offers groups outside the current import scope as well.
  auto groups = fetchLDAPGroups(ctx, true, true);
  if (!groups) return Fail(groups.error());
  if (params.Query && !params.Query->empty()) {
    const std::string q = db::ToUpperSimple(*params.Query);
    // The full name is searched too, so a query for a parent's name also finds the groups below
    // it: "eng" matches "eng / dev".
    std::erase_if(*groups, [&](const model::ThirdPartGroup& g) {
      return !Contains(g.Name, q) && !Contains(g.FullName, q);
    });
  }
  // Sorting light pairs of folded name and index folds each name once and moves each group once.
  // The stable sort leaves groups of equal names in the order they were read.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(groups->size());
  for (size_t i = 0; i < groups->size(); ++i) {
    keys.emplace_back(db::ToLowerSimple((*groups)[i].Name), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<model::ThirdPartGroup> sorted;
  sorted.reserve(keys.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move((*groups)[i]));
  const auto total = static_cast<int64_t>(sorted.size());
  auto page = CutPage(std::move(sorted), params.Num, params.Size);
  const auto count = static_cast<int64_t>(page.size());
  return ListPage<model::ThirdPartGroup>{std::move(page), {params.Num, count, total}};
}

// The query is not used: the scope comes from the stored configuration through fetchRuleGroups.
// The DN and full name are not passed on.
Result<std::vector<model::ImportGroupDTO>> directoryImportService::FetchGroup(
    const Context& ctx, const model::ImportDataSourceQuery&) {
  auto groups = fetchRuleGroups(ctx);
  if (!groups) return Fail(groups.error());
  std::vector<model::ImportGroupDTO> out;
  out.reserve(groups->size());
  for (auto& g : *groups) {
    out.push_back({std::move(g.ID), std::move(g.Name), std::move(g.UpID), std::move(g.UpIds)});
  }
  return out;
}

}  // namespace tavix::directory
