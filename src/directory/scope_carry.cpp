// The import scope carried over a change of the identifier attributes: the
// connected groups and users are named by their ids, the connected units by
// stored rows that hold theirs, so each is found again by its DN.
#include <fmt/format.h>

#include <map>

#include "data/directory/deploy.h"
#include "directory/directory_service_impl.h"
#include "directory/entry_parser.h"
#include "directory/previous_user_id.h"
#include "lib/strings/ascii.h"
#include "lib/strings/ldap_filter.h"

namespace tavix::directory {
namespace {

constexpr uint32_t kCarryPageSize = 1000;

std::optional<model::FieldAttribute> GroupIdField(const model::LdapIntegrationConfig& m) {
  if (!m.AttributeSchema) return std::nullopt;
  const auto* group = m.AttributeSchema->Find(model::kObjectTypeGroup);
  if (group == nullptr) return std::nullopt;
  auto it = group->Attributes.find("id");
  if (it == group->Attributes.end() || it->second.AttributeName.empty()) return std::nullopt;
  return it->second;
}

bool Moved(const std::optional<model::FieldAttribute>& was,
           const std::optional<model::FieldAttribute>& now) {
  return was && now && (was->AttributeName != now->AttributeName || was->Type != now->Type);
}

bool Connected(const std::optional<std::vector<std::string>>& ids) { return ids && !ids->empty(); }

// Each entry's id by `was` to its id by `now`, for the entries that hold both.
std::map<std::string, std::string> Renames(const model::LDAPEntries& entries,
                                           const model::FieldAttribute& was,
                                           const model::FieldAttribute& now) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries.Items) {
    std::string from = ReadFieldText(e, was);
    std::string to = ReadFieldText(e, now);
    if (!from.empty() && !to.empty()) out.emplace(std::move(from), std::move(to));
  }
  return out;
}

// Renames the ids found; answers how many.
size_t Rename(std::vector<std::string>& ids, const std::map<std::string, std::string>& renames) {
  size_t n = 0;
  for (auto& id : ids) {
    if (auto it = renames.find(id); it != renames.end()) {
      id = it->second;
      ++n;
    }
  }
  return n;
}

std::string DnKey(std::string_view dn) { return strings::AsciiLower(dn); }

}  // namespace

Status directoryService::carryScopeOver(const Context& ctx,
                                        const model::LdapIntegrationConfig& previous,
                                        model::LdapIntegrationConfig& mapping) {
  const auto group_was = GroupIdField(previous), group_now = GroupIdField(mapping);
  const auto user_was = UserIdField(previous), user_now = UserIdField(mapping);
  const bool groups_moved = Moved(group_was, group_now);
  const bool groups = groups_moved && Connected(mapping.ConnectGroupIds);
  const bool units = groups_moved && !mapping.ConnectAllOus && Connected(mapping.ConnectOuIds);
  const bool users = Moved(user_was, user_now) && Connected(mapping.ConnectUserIds);
  if (!groups && !units && !users) return Ok();

  auto base = GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  const model::LdapDeployConfig deploy = model::NewLdapDeployConfig(*base, mapping);
  const auto& import = deploy.ImportConfig;
  auto conn = getOrCreateAuthConn(ctx);
  if (!conn) return Fail(conn.error());
  size_t carried_groups = 0, carried_units = 0, carried_users = 0;

  if (groups) {
    auto found = (*conn)->ListByPaging(
        kCarryPageSize, {}, import.GetGroupDN(), strings::WrapFilter(import.GroupFilter),
        {"objectClass", group_was->AttributeName, group_now->AttributeName});
    if (!found) return Fail(found.error());
    carried_groups =
        Rename(*mapping.ConnectGroupIds, Renames(found->Entries, *group_was, *group_now));
  }
  if (units && !import.OuClass.empty()) {
    auto found = (*conn)->List(import.BaseDn, import.GetOtherEntryFilter(),
                               {"objectClass", group_was->AttributeName, group_now->AttributeName});
    if (!found) return Fail(found.error());
    auto stored = adOuDao_->ListByIds(ctx, *mapping.ConnectOuIds, {});
    if (!stored) return Fail(stored.error());
    std::map<std::string, std::string> connected_dn;  // DN -> the connected row
    for (const auto& ou : *stored) connected_dn.emplace(DnKey(ou.DN), ou.UniqueID);
    auto parsed = entryService_->ParseOuEntries(ctx, *found, mapping);
    if (!parsed) return Fail(parsed.error());
    // A unit without the new attribute is known by its DN, as a refresh
    // of the units stores it.
    std::erase_if(*parsed,
                  [&](const model::AdOu& ou) { return !connected_dn.contains(DnKey(ou.DN)); });
    // The units under their new ids are stored now, so the scope names rows
    // that a later refresh of the units keeps.
    auto saved = adOuDao_->SaveOnly(ctx, std::move(*parsed));
    if (!saved) return Fail(saved.error());
    std::map<std::string, std::string> renames;  // connected row -> the unit's new row
    for (const auto& ou : *saved) {
      auto it = connected_dn.find(DnKey(ou.DN));
      if (it != connected_dn.end() && it->second != ou.UniqueID) {
        renames.emplace(it->second, ou.UniqueID);
      }
    }
    carried_units = Rename(*mapping.ConnectOuIds, renames);
  }
  if (users) {
    std::map<std::string, std::string> renames;
    for (const auto& user_base : import.GetUserBaseDns()) {
      auto found = (*conn)->ListByPaging(
          kCarryPageSize, {}, user_base, strings::WrapFilter(import.UserFilter),
          {"objectClass", user_was->AttributeName, user_now->AttributeName});
      if (!found) return Fail(found.error());
      renames.merge(Renames(found->Entries, *user_was, *user_now));
    }
    carried_users = Rename(*mapping.ConnectUserIds, renames);
  }
  l_->Infof("import scope carried over the identifier change: groups {}, units {}, users {}",
            carried_groups, carried_units, carried_users);
  return Ok();
}

}  // namespace tavix::directory
