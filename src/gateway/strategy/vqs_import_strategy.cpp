// The strategy of the cloud-side user service: mirrors directory groups,
// computes membership changes and refuses imports in shadow mode.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "data/apitypes/schema.h"
#include "frame/env/env_manager.h"
#include "gateway/strategy/import_strategies.h"
#include "lib/errors/errs.h"

namespace tavix::gateway {
namespace {

// Used for log text only: a value that cannot be encoded shows as "null" instead of failing the
// operation being logged.
template <typename T>
std::string JsonText(const T& value) {
  auto text = models::EncodeValue(value);
  return text ? *text : "null";
}

// The name a duplicated group takes: its name and the last four characters
// of its id (the whole id when it is shorter).
std::string DuplicateName(const model::ImportGroupDTO& g) {
  // The cap keeps the unsigned subtraction below from wrapping on short ids. "Sales" with id
  // "ab12cd34" becomes "Sales (cd34)", and with id "x7" it becomes "Sales (x7)".
  const size_t n = g.ID.size() < 4 ? g.ID.size() : 4;
  return fmt::format("{} ({})", g.Name, g.ID.substr(g.ID.size() - n));
}

class vqsImportStrategy final : public ClientStrategy {
 public:
  // The base is initialised before the members, so `*client` is read while `client` still owns the
  // object. The later move passes on ownership but leaves the client at the same address.
  vqsImportStrategy(std::unique_ptr<VQSClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
                    log::LoggerPtr logger, std::shared_ptr<ShadowServiceProvider> shadow_service,
                    std::shared_ptr<DirectoryImportProvider> directory_import)
      : ClientStrategy(*client),
        vqs_client_(std::move(client)),
        cfg_(std::move(cfg)),
        log_(std::move(logger)),
        shadow_service_(std::move(shadow_service)),
        directory_import_(std::move(directory_import)) {}

  Maybe<model::SaveImportGroupResult> SaveImportGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<GroupsChange> CalculateUserGroupsChange(const Context& ctx, const std::string& user_id,
                                                 const StringList& group_ids) override;
  Status UpdateUserGroups(const Context& ctx, const model::UpdateUserGroupParams& params) override;

  Result<bool> NeedUpdateUserGroups(const StringList& new_ids, const StringList& old_ids) override {
    return GroupListsDiffer(new_ids, old_ids);
  }
  bool AllowUpdateUserGroups() override { return true; }

  // A failed mode lookup also refuses the import, with its own error instead of the shadow-mode
  // code. SaveImportGroup does not call this check itself.
  Status CheckImportPermission(const Context&) override {
    auto shadow = shadow_service_->IsShadowMode();
    if (!shadow) return Fail(shadow.error());
    if (*shadow) {
      return Fail(errs::NewError(kCodeShadowModeReadonly,
                                 Error::New("not allowed to modify in shadow mode")));
    }
    return Ok();
  }

  Result<std::string> GetSsoLoginLink(const std::string& user_id,
                                      const models::IdpDetail& idp) override {
    auto credential = vqs_client_->GetUserCredential(user_id);
    if (!credential) return Fail(credential.error());
    // A lookup error has already returned; an absent credential becomes a default one, and the
    // link is built from its fields.
    const model::GenerateUserCredential c = credential->value_or(model::GenerateUserCredential{});
    return SsoAppLink(idp.Domain,
                      fmt::format("brevix-standard://brevix-standard/credential?a={}&id={}&code={}"
                                  "&src=vqs",
                                  c.HubEndpoint, c.ID, c.Code));
  }

  // "Sales" becomes "Sales-LOCAL"; the proxy returns plain "Sales" when it finds no strategy.
  std::string GetMergedLocalGroupName(const std::string& name) override { return name + "-LOCAL"; }
  Maybe<model::QRVGroup> GetRootUserGroup(const Context&) override { return model::QRVGroup{}; }
  std::string GetStrategyType() override { return std::string(env::kVqs); }
  Status SystemIdpScopeSelected(const Context&) override {
    return vqs_client_->SystemIdpScopeSelected();
  }

 private:
  std::unique_ptr<VQSClient> vqs_client_;
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  log::LoggerPtr log_;
  std::shared_ptr<ShadowServiceProvider> shadow_service_;
  std::shared_ptr<DirectoryImportProvider> directory_import_;
};

// Brings the service's groups in line with the fetched ones: match, update, add, then delete.
// Nothing is undone on failure, so calls that succeeded before an error stay in effect.
Maybe<model::SaveImportGroupResult> vqsImportStrategy::SaveImportGroup(
    const Context& ctx, const model::ImportDataSourceQuery& query) {
  auto fetched = directory_import_->FetchGroup(ctx, query);
  if (!fetched) return Fail(fetched.error());
  std::vector<model::ImportGroupDTO>& groups = *fetched;

  // Names carried by more than one group take a part of the id; the names
  // are counted as fetched.
  std::unordered_map<std::string, size_t> name_count;
  // Counting takes a pass of its own so that the first holder of a shared name is renamed too: two
  // groups "Sales" with ids "a-0001" and "a-0002" become "Sales (0001)" and "Sales (0002)".
  for (const auto& g : groups) ++name_count[g.Name];
  for (auto& g : groups) {
    if (name_count[g.Name] < 2) continue;
    std::string renamed = DuplicateName(g);
    log_->Infof("renaming duplicate group: {} to {}", g.Name, renamed);
    g.Name = std::move(renamed);
  }
  log_->Infof("SaveImportGroup: importGroups: {}", groups.size());

  // Points into `groups`, which must not grow or be reordered from here on. If an id was fetched
  // twice, the last entry wins.
  std::unordered_map<std::string, const model::ImportGroupDTO*> by_id;
  for (const auto& g : groups) by_id[g.ID] = &g;

  auto listed = vqs_client_->ListGroups();
  if (!listed) return Fail(listed.error());
  model::QRVGroups& peers = *listed;
  log_->Infof("SaveImportGroup: vqsGroups: {}", peers.size());

  // Both maps point into `peers`, so the changes made through them below are seen again by the
  // deletion pass.
  std::unordered_map<std::string, model::QRVGroup*> by_name;
  std::unordered_map<std::string, model::QRVGroup*> by_external_id;
  for (auto& p : peers) {
    by_name[p.Name] = &p;
    if (!p.ExternalId.empty()) by_external_id[p.ExternalId] = &p;
  }

  model::QRVGroups updates;
  for (const auto& g : groups) {
    model::QRVGroup* peer = nullptr;
    // The directory id goes before the name, so a group renamed in the directory keeps its mirror:
    // peer "Sales" with id "d1" takes the new name "Sales EU". A peer "Ops" without an id is found
    // by name and adopted.
    if (auto it = by_external_id.find(g.ID); it != by_external_id.end()) {
      peer = it->second;
    } else if (auto named = by_name.find(g.Name); named != by_name.end()) {
      peer = named->second;
    }
    // No peer means the group is left for the additions below; a peer with the same id and name
    // needs no update.
    if (peer == nullptr || (peer->ExternalId == g.ID && peer->Name == g.Name)) continue;
    // A group that mirrored another directory group no longer answers to
    // that group's id, so it is not deleted below as a stale mirror.
    if (!peer->ExternalId.empty()) {
      auto former = by_external_id.find(peer->ExternalId);
      // Once the former id is gone from the map, a fetched group that still carries it can be
      // added as new. The pointer is compared because two listed peers may share an id, and the
      // other one's entry must stay.
      if (former != by_external_id.end() && former->second == peer) by_external_id.erase(former);
    }
    peer->Name = g.Name;
    peer->ExternalId = g.ID;
    // Copied after both fields are set, so the update carries the new values along with the peer's
    // own UniqueId.
    updates.push_back(*peer);
    by_external_id[g.ID] = peer;
  }
  if (log_->Enabled(log::Level::kInfo)) {
    log_->Infof("SaveImportGroup: updateGroups: {}", JsonText(updates));
  }
  if (!updates.empty()) {
    if (auto st = vqs_client_->UpdateGroups(updates); !st) return Fail(st.error());
  }

  model::SaveImportGroupResult result;
  // The three lists are created up front, so a run without changes reports empty lists and not
  // absent ones.
  result.ToAdd.emplace();
  result.ToDel.emplace();
  result.ToUpdate.emplace();
  // Fetched ids without a mirror, in the order fetched.
  std::unordered_set<std::string> seen;
  model::QRVGroups additions;
  for (const auto& g : groups) {
    // Adopted ids are in the map by now and are skipped. With "d1" mirrored and "d1", "d3", "d3"
    // fetched, only one "d3" is added.
    if (by_external_id.contains(g.ID) || !seen.insert(g.ID).second) continue;
    model::QRVGroup add;
    add.Name = by_id[g.ID]->Name;
    add.ExternalId = g.ID;
    add.Status = 1;
    additions.push_back(std::move(add));
    result.ToAdd->push_back(g.ID);
  }
  // Mirrors of ids no longer fetched, in the order listed.
  StringList deletions;
  for (const auto& p : peers) {
    // Groups without an external id do not mirror the directory and are left alone. An empty fetch
    // makes the mirrored groups stale and puts them up for deletion.
    if (p.ExternalId.empty() || by_id.contains(p.ExternalId)) continue;
    auto it = by_external_id.find(p.ExternalId);
    if (it == by_external_id.end() || it->second != &p) continue;
    // The result reports the directory's id, while the service deletes by its own UniqueId.
    result.ToDel->push_back(p.ExternalId);
    deletions.push_back(p.UniqueId);
  }

  log_->Infof("SaveImportGroup: toAdd: {}", JsonText(*result.ToAdd));
  if (!additions.empty()) {
    if (auto st = vqs_client_->AddGroups(additions); !st) {
      log_->Warnf("SaveImportGroup: AddGroups err: {}", st.error());
      return Fail(st.error());
    }
  }
  log_->Infof("SaveImportGroup: toDel: {}", JsonText(*result.ToDel));
  // Deletion comes last, so a failed update or addition returns before any group is removed.
  if (!deletions.empty()) {
    if (auto st = vqs_client_->DeleteGroups(deletions); !st) return Fail(st.error());
  }
  for (const auto& u : updates) result.ToUpdate->push_back(u.UniqueId);
  return result;
}

Result<GroupsChange> vqsImportStrategy::CalculateUserGroupsChange(const Context&,
                                                                  const std::string& user_id,
                                                                  const StringList& group_ids) {
  auto memberships = vqs_client_->ListUserInGroupsByUserId(user_id);
  if (!memberships) return Fail(memberships.error());
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("CalculateUserGroupsChange: userId: {}, userInGroups: {}", user_id,
                 JsonText(*memberships));
  }
  StringList directory_ids;
  for (const auto& m : *memberships) {
    // Memberships from other sources are left out, so they are never put up for removal. With g1
    // and g2 from the directory, g3 from elsewhere and g2, g3, g4 wanted, to_add is g3, g4 and
    // to_del is g1.
    if (m.Source == model::kServiceMemberSourceDirectory) directory_ids.push_back(m.GroupID);
  }
  const std::unordered_set<std::string> have(directory_ids.begin(), directory_ids.end());
  const std::unordered_set<std::string> want(group_ids.begin(), group_ids.end());
  GroupsChange change;
  // The loops run over the lists and use the sets only for lookup, which keeps the order given.
  for (const auto& id : group_ids) {
    if (!have.contains(id)) change.to_add.push_back(id);
  }
  for (const auto& id : directory_ids) {
    if (!want.contains(id)) change.to_del.push_back(id);
  }
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf(
        "CalculateUserGroupsChange: userId: {}, directoryGroupIds: {}, groupIds: {}, toAdd: {}, "
        "toDel: {}",
        user_id, ListText(directory_ids), ListText(group_ids), ListText(change.to_add),
        ListText(change.to_del));
  }
  return change;
}

Status vqsImportStrategy::UpdateUserGroups(const Context& ctx,
                                           const model::UpdateUserGroupParams& params) {
  // Absent GroupIds count as an empty list, which removes the user from all directory groups.
  auto change =
      CalculateUserGroupsChange(ctx, params.UserId, params.GroupIds.value_or(StringList{}));
  if (!change) return Fail(change.error());
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("UpdateUserGroups: toAdd: {}, toDel: {}", JsonText(change->to_add),
                 JsonText(change->to_del));
  }
  // Additions go first: if they fail, the user keeps the old memberships, and if the removal
  // fails, the new ones remain.
  if (!change->to_add.empty()) {
    if (auto st = vqs_client_->AddUserToGroups(params.UserId, change->to_add); !st) return st;
  }
  if (!change->to_del.empty()) {
    if (auto st = vqs_client_->RemoveUserFromGroups(params.UserId, change->to_del); !st) return st;
  }
  return Ok();
}

}  // namespace

std::unique_ptr<ServiceStrategy> NewVQSImportStrategy(
    std::unique_ptr<VQSClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
    log::LoggerPtr logger, std::shared_ptr<ShadowServiceProvider> shadow_service,
    std::shared_ptr<DirectoryImportProvider> directory_import) {
  return std::make_unique<vqsImportStrategy>(std::move(client), std::move(cfg), std::move(logger),
                                             std::move(shadow_service),
                                             std::move(directory_import));
}

}  // namespace tavix::gateway
