/*
 * Passes the user-platform operations shared by both strategies on to the platform client and
 * hands its Status, Result or Maybe back untouched, so failures are neither logged nor translated
 * on the way. The methods hold no state beyond the client reference, and a Context given by the
 * caller ends here, because the client calls take none. Two free functions stand beside them: one
 * decides whether two group lists differ, the other builds the console app's sign-on link. What
 * differs between the platforms is left to the deriving strategies.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "gateway/strategy/import_strategies.h"

namespace tavix::gateway {

// Order does not matter: ["a","b"] and ["b","a"] are equal, and so are two empty lists. The sets
// make each look-up constant time on average, so long lists cost linear and not quadratic time.
bool GroupListsDiffer(const StringList& new_ids, const StringList& old_ids) {
  if (new_ids.size() != old_ids.size()) return true;
  const std::unordered_set<std::string> news(new_ids.begin(), new_ids.end());
  const std::unordered_set<std::string> olds(old_ids.begin(), old_ids.end());
  for (const auto& id : new_ids) {
    if (!olds.contains(id)) return true;
  }
  // The second direction is needed because ids may repeat. With new ["a","a"] and old ["a","b"]
  // the sizes match and the first loop finds "a" both times; only this loop sees that "b" is gone.
  for (const auto& id : old_ids) {
    if (!news.contains(id)) return true;
  }
  return false;
}

// Only the domain is checked; the link goes in as it was given. A refused domain is reported as an
// error, and no partial link is returned.
Result<std::string> SsoAppLink(const std::string& domain, const std::string& link) {
  // The bytes are read as unsigned char on purpose. Where char is signed, the byte 0xC3 would be
  // -61, fall under c <= 0x20 and get every non-ASCII domain refused; as unsigned it is 195 and
  // passes.
  for (unsigned char c : domain) {
    // The first test covers the space and all control characters below it, and 0x7f is the
    // remaining ASCII one. The others have a meaning in a URL: "a&url=b" would give
    // dn=a&url=b&url=..., with two url values, and a '#' would turn the rest into a fragment.
    if (c <= 0x20 || c == 0x7f || c == '&' || c == '?' || c == '#' || c == '/') {
      return Fail("the identity provider's domain is not a host name");
    }
  }
  // url has to stay the last parameter. The link is not escaped and may hold its own '&', so a
  // parameter added after it could not be told from a part of the link.
  return fmt::format("brevix-standard://brevix-standard/idp?dn={}&url={}", domain, link);
}

Status ClientStrategy::ActivateUser(const std::string& user_id, const model::ActorData& actor) {
  return client_.ActivateUser(user_id, actor);
}
Maybe<model::User> ClientStrategy::AddUser(const model::ActorData& actor,
                                           const model::AddUserParams& user) {
  return client_.AddUser(actor, user);
}
Result<std::string> ClientStrategy::AddUserGroup(const model::QRVGroup& group) {
  return client_.AddUserGroup(group);
}
Status ClientStrategy::AddUsersToGroup(const model::QRVGroup& group, const StringList& user_ids) {
  return client_.AddUsersToGroup(group, user_ids);
}
// lead, subject_type and subject_id are all strings, so a swapped pair compiles without a warning;
// keep this order in callers and in the client alike.
Status ClientStrategy::AssignResourcesToSubject(const std::string& lead,
                                                const std::string& subject_type,
                                                const std::string& subject_id,
                                                const model::AssignmentsParams& params) {
  return client_.AssignResourcesToSubject(lead, subject_type, subject_id, params);
}
Status ClientStrategy::DeactivateUser(const std::string& user_id, const model::ActorData& actor) {
  return client_.DeactivateUser(user_id, actor);
}
Status ClientStrategy::DeleteUserGroup(const model::QRVGroup& group) {
  return client_.DeleteUserGroup(group);
}
Result<std::vector<model::User>> ClientStrategy::GetAllSimpleUserList(
    const model::SimpleUserQueryParams& params) {
  return client_.GetAllSimpleUserList(params);
}
// The callback receives each user as an rvalue and may move it into its own storage. This spares
// the full vector that GetAllSimpleUserList builds.
Status ClientStrategy::ForEachSimpleUser(const model::SimpleUserQueryParams& params,
                                         const std::function<void(model::User&&)>& each) {
  return client_.ForEachSimpleUser(params, each);
}
Maybe<model::User> ClientStrategy::GetByUserEmail(const std::string& email) {
  return client_.GetByUserEmail(email);
}
Result<std::string> ClientStrategy::GetInvitationLink(const std::string& user_id) {
  return client_.GetInvitationLink(user_id);
}
// A different client call from GetByUserEmail, despite the similar name. This one belongs to
// ServiceStrategy alone, so it cannot be reached through StrategyProxy.
Maybe<model::User> ClientStrategy::GetUserByEmail(const std::string& email) {
  return client_.GetUserByEmail(email);
}
Maybe<model::User> ClientStrategy::GetUserByID(const std::string& user_id) {
  return client_.GetUserByID(user_id);
}
Maybe<model::GenerateUserCredential> ClientStrategy::GetUserCredential(const std::string& user_id) {
  return client_.GetUserCredential(user_id);
}
Maybe<model::QRVGroup> ClientStrategy::GetUserGroup(const std::string& group_id) {
  return client_.GetUserGroup(group_id);
}
// Answers with the group found under that name and not with a bool, so the caller can go on with
// it without a second request.
Maybe<model::QRVGroup> ClientStrategy::GroupCheckIfNameExist(const std::string& name,
                                                             const std::string& parent_id) {
  return client_.GroupCheckIfNameExist(name, parent_id);
}
Result<StringList> ClientStrategy::ListAllUserIdsInGroup(const model::QRVGroup& group) {
  return client_.ListAllUserIdsInGroup(group);
}
Result<std::map<std::string, StringList>> ClientStrategy::ListAllUserInGroups() {
  return client_.ListAllUserInGroups();
}
Result<model::QRVGroups> ClientStrategy::ListGroups(const Context&) { return client_.ListGroups(); }
Maybe<model::AssignmentsResult> ClientStrategy::ListResources(const std::string& subject_type,
                                                              const std::string& subject_id,
                                                              const StringList& resource_types) {
  return client_.ListResources(subject_type, subject_id, resource_types);
}
Maybe<model::UserList> ClientStrategy::ListUserByIDs(const StringList& ids) {
  return client_.ListUserByIDs(ids);
}
Maybe<model::ProfileMasterUpdateUserResult> ClientStrategy::ProfileMasterUpdateUsersAttributes(
    const model::ProfileMasterUpdateUsersAttributeParams& params) {
  return client_.ProfileMasterUpdateUsersAttributes(params);
}
Maybe<model::ProfileMasterUpdateUserResult> ClientStrategy::ProfileMasterUpdateUsersLifecycle(
    const model::ProfileMasterUpdateUsersLifecycleParams& params) {
  return client_.ProfileMasterUpdateUsersLifecycle(params);
}
Status ClientStrategy::PublishLog(const Context&, const model::SystemLog& log) {
  return client_.PublishLog(log);
}
Status ClientStrategy::RemoveUsersFromGroup(const model::QRVGroup& group,
                                            const StringList& user_ids) {
  return client_.RemoveUsersFromGroup(group, user_ids);
}
Result<model::HubInfoBo> ClientStrategy::SystemGetHubInfo(const Context&) {
  return client_.SystemGetHubInfo();
}
Status ClientStrategy::SystemIdpSetuped(const Context&) { return client_.SystemIdpSetuped(); }
Status ClientStrategy::SystemIdpUpdated(const Context&) { return client_.SystemIdpUpdated(); }
Result<std::string> ClientStrategy::TokenGetStandardAccessToken() {
  return client_.TokenGetStandardAccessToken();
}
// Returns nothing, so a caller cannot learn from it whether the notice got through.
void ClientStrategy::UpdateSsoTestSuccess(const Context&) { client_.UpdateSsoTestSuccess(); }
Status ClientStrategy::UpdateUserGroup(const model::QRVGroup& group) {
  return client_.UpdateUserGroup(group);
}
Status ClientStrategy::UpdateUsersProfileMaster(const model::UpdateUsersPMParams& params) {
  return client_.UpdateUsersProfileMaster(params);
}
// The one forwarder that reshapes its argument: the client takes the bare value, so the API
// wrapper type is removed here.
Status ClientStrategy::UserIdPSyncStarted(const Context&,
                                          const models::LdapImplStringType& directory_kind) {
  return client_.UserIdPSyncStarted(directory_kind.value);
}
Status ClientStrategy::UserSyncDone(const Context&) { return client_.UserSyncDone(); }
void ClientStrategy::UserUpdateImportStats(const Context&,
                                           const model::DirectoryImportStats& stats) {
  client_.UserUpdateImportStats(stats);
}

}  // namespace tavix::gateway
