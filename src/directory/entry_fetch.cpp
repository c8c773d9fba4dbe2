// The entry fetch: where to search for the units, groups and users of the
// import scope, with which filters and attributes, and how membership is
// resolved.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "directory/directory_service_impl.h"
#include "directory/entry_parser.h"
#include "directory/member_lookup.h"
#include "directory/ranged_values.h"
#include "lib/ldap/url.h"
#include "lib/strings/ascii.h"
#include "lib/strings/ldap_filter.h"

namespace tavix::directory {
namespace {

constexpr uint32_t kFetchPageSize = 1000;

std::string ListText(const std::vector<std::string>& l) {
  return fmt::format("[{}]", fmt::join(l, " "));
}

// The entries whose DN is among `dns`, in their order.
void KeepByDn(model::LDAPEntries& entries, const std::unordered_set<std::string>& dns) {
  // DNs are compared as exact text, so the set has to spell them as the entries do.
  std::erase_if(entries.Items, [&](const model::LDAPEntry& e) { return !dns.contains(e.DN); });
}

// Group members are read as text only: their raw copies would double what a
// large group costs for as long as a fetch holds its groups. Covers the
// attribute's ranged pieces ("member;range=0-1499") too.
void DropMemberBytes(model::LDAPEntries& groups, std::string_view member_field) {
  if (member_field.empty()) return;
  for (auto& g : groups.Items) {
    for (auto& a : g.Attributes) {
      const std::string_view name = a.Name;
      // The name must end after the prefix or go on with ';'. For "member" this takes "member" and
      // "member;range=0-1499" but leaves "memberOf" alone. The length is tested first, which keeps
      // the index in range.
      if (name.starts_with(member_field) &&
          (name.size() == member_field.size() || name[member_field.size()] == ';')) {
        a.ByteValues = {};
      }
    }
  }
}

// Referral objects (an entry of class "referral", answered as it is by a
// server that does not turn it into a reference) leave the page; their DNs
// go to `referrals`.
void TakeReferralObjects(model::LDAPEntries& entries, std::vector<std::string>& referrals) {
  // erase_if asks the predicate once for each entry, so each referral's DN is recorded once,
  // before the entry goes.
  std::erase_if(entries.Items, [&](const model::LDAPEntry& e) {
    for (const auto& c : ObjectClasses(e)) {
      // LDAP class names do not depend on case, so "Referral" counts as well.
      if (strings::AsciiEqualFold(c, "referral")) {
        referrals.push_back(e.DN);
        return true;
      }
    }
    return false;
  });
}

}  // namespace

// The order of the steps matters: the units come first, the unit scope then bounds the group
// search, and the groups that remain decide how users are read. Each step narrows the deploy
// settings that the next one uses.
Result<model::FetchEntriesResp> directoryService::FetchEntries(const Context& ctx,
                                                               const model::FetchEntriesReq& req) {
  if (auto st = CheckActivated(); !st) return Fail(st.error());
  model::FetchEntriesResp resp;
  auto mapping = GetLdapIntegrationConfig(ctx);
  if (!mapping) return Fail(mapping.error());
  resp.AttributeMapping = std::move(*mapping);
  const auto& m = resp.AttributeMapping;
  auto deploy = GetDeployConfig(ctx);
  if (!deploy) return Fail(deploy.error());
  // Both references point into this call's own `deploy`, so the extra fields, unit DNs and group
  // DNs added below reach fetchUserEntries through it.
  auto& import = deploy->ImportConfig;
  auto& rule = deploy->ImportRuleConfig;
  for (const auto& extra : req.ExtraUserFields) {
    if (std::ranges::find(import.UserField, extra) == import.UserField.end()) {
      import.UserField.push_back(extra);
    }
  }

  // The shared bound connection, or one of this read's own, made on first
  // use and closed with the read.
  BindLDAPConnPtr own;
  // The steps call this each time they need a connection. With OwnConnection the first call dials
  // and later ones get the same connection; a failed dial leaves `own` empty, so the next call
  // would dial again.
  const ConnSource conn = [&]() -> Result<BindLDAPConnPtr> {
    if (!req.OwnConnection) return getOrCreateAuthConn(ctx);
    if (!own) {
      auto dialed = dialAuthConn(ctx);
      if (!dialed) return Fail(dialed.error());
      own = std::move(*dialed);
    }
    return own;
  };
  // Closes the dialled connection on every way out. It holds a reference because `own` is filled
  // only later, and the shared connection is never put there, so it stays open for others.
  struct Closing {
    BindLDAPConnPtr& conn;
    ~Closing() {
      if (conn) (void)conn->Close();
    }
  } closing{own};

  // A unit read alone fails with its search; the other reads go on without
  // units, since they do not need them.
  auto units = fetchOtherEntries(conn, import, req.OnlyOu);
  if (!units) return Fail(units.error());
  resp.OtherEntries = std::move(*units);
  if (req.OnlyOu) return resp;

  if (req.SkipFiltering) {
    import.AcceptEntryDn.clear();
  } else if (m.ConnectOuIds && !m.ConnectOuIds->empty()) {
    // Only units still available bound the search. When none is left, AcceptEntryDn gains nothing
    // from the connected units, and if it is empty the fetches below search from their base DNs.
    auto ous = adOuDao_->ListByIds(ctx, *m.ConnectOuIds, {model::AdOu::kStatusAvailable});
    if (!ous) return Fail(ous.error());
    for (auto& ou : *ous) import.AcceptEntryDn.push_back(std::move(ou.DN));
  }

  const bool has_groups = m.ConnectGroupIds && !m.ConnectGroupIds->empty();
  const bool has_users = m.ConnectUserIds && !m.ConnectUserIds->empty();
  const bool groups_in_scope = req.SkipFiltering || req.AllGroup || m.ConnectAllOus ||
                               !import.AcceptEntryDn.empty() || has_groups;
  // With nothing in scope only the units are answered, since a read from the bases would bring
  // everybody. Picked users alone still go on: their entries are read from the bases and narrowed
  // by keep_picked.
  if (!req.OnlyGroup && !groups_in_scope && !has_users) return resp;

  if (groups_in_scope) {
    auto groups =
        fetchGroupEntries(conn, import, rule.MemberField, req.SkipFiltering || req.AllGroup);
    if (!groups) return Fail(groups.error());
    resp.Groups = std::move(*groups);
    if (!req.SkipFiltering && has_groups) {
      // The scope names groups by their mapped ids, which raw entries do not show, so the entries
      // are parsed to learn the DNs of the wanted ones.
      auto parsed = entryService_->ParseGroupEntries(ctx, resp.Groups, m);
      if (!parsed) return Fail(parsed.error());
      std::unordered_set<std::string_view> wanted(m.ConnectGroupIds->begin(),
                                                  m.ConnectGroupIds->end());
      std::unordered_set<std::string> kept;
      for (const auto& g : *parsed) {
        if (wanted.contains(g.ID)) kept.insert(g.DN);
      }
      KeepByDn(resp.Groups, kept);
      // A filled AcceptGroupDn makes fetchUserEntries read users by group membership, unless the
      // import goes by rule.
      for (const auto& e : resp.Groups.Items) rule.AcceptGroupDn.push_back(e.DN);
    }
  }
  if (req.OnlyGroup) return resp;

  // Connected groups that are all gone, with nothing else in scope, leave no
  // user: reading by the bases instead would answer every user.
  if (!req.SkipFiltering && has_groups && rule.AcceptGroupDn.empty() &&
      import.AcceptEntryDn.empty() && !m.ConnectAllOus && !has_users) {
    l_->Warnf("Fetch entries, none of the connected groups found, no users read");
    return resp;
  }

  // Connected users only keep the entries of the users picked.
  auto keep_picked = [&](model::LDAPEntries& users) -> Status {
    if (req.SkipFiltering || !has_users) return Ok();
    model::ImportEntriesReq parse;
    // Moved in to spare a copy of a page and of all groups; both must be moved back before this
    // function returns.
    parse.Users = std::move(users);
    parse.Groups = std::move(resp.Groups);
    parse.AttributeMapping = m;
    auto parsed = entryService_->ParseUserEntries(ctx, parse);
    // Put back ahead of the error check: the groups are needed again for the next page and for the
    // caller's callback.
    users = std::move(parse.Users);
    resp.Groups = std::move(parse.Groups);
    if (!parsed) return Fail(parsed.error());
    std::unordered_set<std::string_view> wanted(m.ConnectUserIds->begin(), m.ConnectUserIds->end());
    std::unordered_set<std::string> kept;
    for (const auto& u : *parsed) {
      if (wanted.contains(u.UniqueIdentifier)) kept.insert(u.DN);
    }
    KeepByDn(users, kept);
    return Ok();
  };
  UserPageSink sink;
  size_t handed = 0;
  if (req.OnUserPage) {
    // Narrowing comes before the count and the hand-over, so the callback gets picked users only.
    // A page left empty by it is still handed on.
    sink = [&](model::LDAPEntries& page) -> Status {
      if (auto s = keep_picked(page); !s) return s;
      handed += page.size();
      return req.OnUserPage(page, resp.Groups);
    };
  }
  auto users = fetchUserEntries(conn, *deploy, req.ImportByRule, sink, resp.Referrals);
  if (!users) return Fail(users.error());
  resp.Users = std::move(*users);
  // Without a callback the users were gathered whole and are narrowed once here; with one, each
  // page was already narrowed and counted in the sink.
  if (!sink) {
    if (auto s = keep_picked(resp.Users); !s) return Fail(s.error());
    handed = resp.Users.size();
  }
  l_->Debugf("Fetch entries, fetchUserEntries, count: {}", handed);
  return resp;
}

Result<model::LDAPEntries> directoryService::fetchOtherEntries(
    const ConnSource& connect, const model::LdapDeployImport& import, bool fail_on_search) {
  // With no unit class set there is nothing to search for, and no connection is opened.
  if (import.OuClass.empty()) return model::LDAPEntries{};
  auto conn = connect();
  // A connection failure is always an error; only the search itself may be forgiven through
  // `fail_on_search`.
  if (!conn) return Fail(conn.error());
  auto entries = (*conn)->List(import.BaseDn, import.GetOtherEntryFilter(), import.GroupField);
  if (!entries) {
    l_->Warnf("list other entries failed, {}", entries.error());
    if (fail_on_search) return Fail(entries.error());
    return model::LDAPEntries{};
  }
  return entries;
}

Result<model::LDAPEntries> directoryService::fetchGroupEntries(
    const ConnSource& connect, const model::LdapDeployImport& import,
    const std::string& member_field, bool all_group) {
  auto conn = connect();
  if (!conn) return Fail(conn.error());
  const std::string filter = strings::WrapFilter(import.GroupFilter);
  std::vector<std::string> bases;
  // Reading all groups ignores the unit limits and searches from the group base. Otherwise each
  // accepted unit is a base of its own, so 3 units mean 3 paged searches.
  if (all_group || import.AcceptEntryDn.empty()) {
    bases.push_back(import.GetGroupDN());
  } else {
    bases = import.AcceptEntryDn;
  }
  model::LDAPEntries out;
  auto collect = [&](int, model::LDAPEntries& page, bool) -> Status {
    if (page.empty()) {
      l_->Debugf("no group found, ignore upload");
      return Ok();
    }
    // Done page by page, before the entries are gathered, so the raw copies of only one page exist
    // at a time.
    DropMemberBytes(page, member_field);
    std::ranges::move(page.Items, std::back_inserter(out.Items));
    return Ok();
  };
  for (const auto& base : bases) {
    auto r = (*conn)->ListByPaging(kFetchPageSize, collect, base, filter, import.GroupField);
    if (!r) return Fail(r.error());
  }
  if (auto s = CompleteRangedValues(**conn, out, member_field); !s) return Fail(s.error());
  // Repeated because completing the ranges can bring in further member values along with their raw
  // copies.
  DropMemberBytes(out, member_field);
  return out;
}

Result<model::LDAPEntries> directoryService::fetchUserEntries(const ConnSource& connect,
                                                              const model::LdapDeployConfig& deploy,
                                                              bool by_rule,
                                                              const UserPageSink& sink,
                                                              std::vector<std::string>& referrals) {
  const auto& import = deploy.ImportConfig;
  const auto& rule = deploy.ImportRuleConfig;
  // Membership decides when groups are accepted and the import does not go by rule. That path adds
  // nothing to `referrals`.
  if (!by_rule && !rule.AcceptGroupDn.empty()) {
    return fetchGroupMemberEntries(connect, deploy, sink);
  }
  auto conn = connect();
  if (!conn) return Fail(conn.error());
  // By rule, an entry has to satisfy the general user filter and the rule's filter together.
  const std::string filter = by_rule
                                 ? strings::AndFilters({import.UserFilter, rule.GetUserFilter()})
                                 : strings::WrapFilter(import.UserFilter);
  model::LDAPEntries out;
  auto search = [&](const std::string& base) -> Status {
    auto collect = [&](int page, model::LDAPEntries& entries, bool last) -> Status {
      // Taken out before the emptiness test, so a page of nothing but referral objects is not
      // handed on as users.
      TakeReferralObjects(entries, referrals);
      if (entries.empty()) {
        l_->Debugf("no user found, ignore upload");
        return Ok();
      }
      l_->Infof("{} upload users, onSearchingResult[{}]: {}, toTheEnd:{}", base, page,
                entries.size(), last);
      if (sink) {
        // The sink must see whole membership lists, so the ranges are read before the hand-over,
        // on the connection that is doing the paging.
        auto complete = completeMembers(**conn, std::move(entries), rule.MemberField);
        // A moved-from list has no promised content; clearing it leaves the page definitely empty.
        entries.Items.clear();
        if (!complete) return Fail(complete.error());
        return sink(*complete);
      }
      std::ranges::move(entries.Items, std::back_inserter(out.Items));
      entries.Items.clear();
      return Ok();
    };
    auto r = (*conn)->ListByPaging(kFetchPageSize, collect, base, filter, import.UserField);
    if (!r) return Fail(r.error());
    // A reference that names no DN stands for the part searched.
    for (const auto& url : r->Referrals) referrals.push_back(ldap::UrlDn(url).value_or(base));
    return Ok();
  };
  // Units bound the search only outside a rule import; by rule the user bases below are searched
  // even when units are accepted.
  if (!by_rule && !import.AcceptEntryDn.empty()) {
    for (const auto& unit : import.AcceptEntryDn) {
      std::vector<std::string> dns;
      if (import.ExternalBaseDNs.empty()) {
        dns.push_back(unit);
      } else {
        // With external bases a unit is searched once under each of them, at the DN that RerootDn
        // builds from the two: 2 units and 3 bases make 6 searches.
        for (const auto& extra : import.ExternalBaseDNs) {
          dns.push_back(strings::RerootDn(unit, extra));
        }
      }
      l_->Debugf("fetchUserEntries, dnList: [{}]", fmt::join(dns, " "));
      for (const auto& dn : dns) {
        if (auto st = search(dn); !st) return Fail(st.error());
      }
    }
    // With a sink `out` is empty here, as its pages were completed and handed over during the
    // search.
    return completeMembers(**conn, std::move(out), rule.MemberField);
  }
  for (const auto& base : import.GetUserBaseDns()) {
    if (auto st = search(base); !st) return Fail(st.error());
  }
  return completeMembers(**conn, std::move(out), rule.MemberField);
}

Result<model::LDAPEntries> directoryService::fetchGroupMemberEntries(
    const ConnSource& connect, const model::LdapDeployConfig& deploy, const UserPageSink& sink) {
  const auto& import = deploy.ImportConfig;
  const auto& member_field = deploy.ImportRuleConfig.MemberField;
  auto conn = connect();
  if (!conn) return Fail(conn.error());
  std::vector<std::string> members;
  std::unordered_set<std::string> seen;
  // First the member DNs of all accepted groups are collected, then the users behind them are read
  // together.
  for (const auto& group : deploy.ImportRuleConfig.AcceptGroupDn) {
    auto values = listUserEntryDnUnderGroup(**conn, group, member_field);
    if (!values) {
      l_->Warnf("listUserEntryDnUnderGroup {}, failed", group);
      // One group that cannot be read fails the whole fetch, so its members do not silently go
      // missing from the answer.
      return Fail(values.error());
    }
    for (auto& v : *values) {
      // Somebody in several groups is read once, at the place of the first sight. The insert
      // copies the value into `seen`, so it has to come before the move.
      if (seen.insert(v).second) members.push_back(std::move(v));
    }
  }
  const std::string filter = strings::WrapFilter(import.UserFilter);
  l_->Infof("listUsersByEntryDns, userFilter:{}, userFields:{}", filter,
            ListText(import.UserField));
  // The user filter applies to members too, so a group's other entries can be left out by it.
  auto found = ListUsersByEntryDns(**conn, *l_, members, filter, import.UserField);
  if (found.error) return Fail(*found.error);
  auto complete = completeMembers(**conn, std::move(found.entries), member_field);
  // All members go to the sink as a single page, whatever their number, and the answer is then
  // empty. The sink is called even when no member was found.
  if (!complete || !sink) return complete;
  if (auto s = sink(*complete); !s) return Fail(s.error());
  return model::LDAPEntries{};
}

Result<std::vector<std::string>> directoryService::listUserEntryDnUnderGroup(
    BindLDAPConn& conn, const std::string& group_dn, const std::string& member_field) {
  // The filter asks for entries that have the member attribute at all, so a group without members
  // gives no entry and an empty list, not an error.
  auto entries = conn.List(group_dn, fmt::format("({}=*)", member_field), {member_field});
  if (!entries) {
    l_->Warnf("list failed, {}", entries.error());
    return Fail(entries.error());
  }
  // Must come before the loop below, which takes values only under the exact name `member_field`
  // and would pass over a piece named "member;range=0-1499".
  if (auto s = CompleteRangedValues(conn, *entries, member_field); !s) {
    l_->Warnf("list failed, {}", s.error());
    return Fail(s.error());
  }
  std::vector<std::string> out;
  for (auto& e : entries->Items) {
    for (auto& a : e.Attributes) {
      if (a.Name != member_field) continue;
      for (auto& v : a.Values) out.push_back(std::move(v));
    }
  }
  return out;
}

Result<model::LDAPEntries> directoryService::completeMembers(BindLDAPConn& conn,
                                                             model::LDAPEntries entries,
                                                             const std::string& member_field) {
  if (auto s = CompleteRangedValues(conn, entries, member_field); !s) {
    l_->Warnf("read members failed, {}", s.error());
    return Fail(s.error());
  }
  return entries;
}

Result<std::vector<model::AdOu>> directoryService::ListAdConnectOus(
    const Context& ctx, bool connect_all, const std::vector<std::string>& ou_ids) {
  // An empty list here stands for no restriction, not for no units; the caller has to tell the two
  // apart by `connect_all`.
  if (connect_all) return std::vector<model::AdOu>{};
  // No status is named here, whereas FetchEntries asks for available units only.
  return adOuDao_->ListByIds(ctx, ou_ids, {});
}

}  // namespace tavix::directory
