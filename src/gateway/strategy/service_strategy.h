// The operations on the user platform that every other subsystem uses, the
// two strategies behind them (the local platform "qrv" and the cloud-side
// user service "vqs") and the providers the strategies ask.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/apitypes/directory.h"
#include "data/apitypes/idp.h"
#include "data/platform/groups.h"
#include "data/platform/profile_master.h"
#include "data/platform/resources.h"
#include "data/platform/system.h"
#include "data/platform/system_log.h"
#include "data/platform/transfer.h"
#include "data/platform/users.h"
#include "gateway/platform/platform_client.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::gateway {

// Imports refused while the console runs in shadow mode.
inline constexpr std::string_view kCodeShadowModeReadonly = "CODE_DIRECTORY_SHADOW_MODE_READONLY";

// The group ids a user gains and loses.
struct GroupsChange {
  StringList to_add;
  StringList to_del;
  bool operator==(const GroupsChange&) const = default;
};

// The directory groups of an import (served by the directory import service).
class DirectoryImportProvider {
 public:
  virtual ~DirectoryImportProvider() = default;
  virtual Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
};

// Whether this console runs in shadow mode (served by the shadow-mode service).
class ShadowServiceProvider {
 public:
  virtual ~ShadowServiceProvider() = default;
  virtual Result<bool> IsShadowMode() = 0;
};

// What the strategies and the proxy have in common: every operation on the
// user platform but the look-up by e-mail address of `GetUserByEmail`.
class PlatformOperations {
 public:
  virtual ~PlatformOperations() = default;

  virtual Status ActivateUser(const std::string& user_id, const model::ActorData& actor) = 0;
  virtual Maybe<model::User> AddUser(const model::ActorData& actor,
                                     const model::AddUserParams& user) = 0;
  virtual Result<std::string> AddUserGroup(const model::QRVGroup& group) = 0;
  virtual Status AddUsersToGroup(const model::QRVGroup& group, const StringList& user_ids) = 0;
  // Whether import rules may change the groups of existing users.
  virtual bool AllowUpdateUserGroups() = 0;
  virtual Status AssignResourcesToSubject(const std::string& lead, const std::string& subject_type,
                                          const std::string& subject_id,
                                          const model::AssignmentsParams& params) = 0;
  virtual Result<GroupsChange> CalculateUserGroupsChange(const Context& ctx,
                                                         const std::string& user_id,
                                                         const StringList& group_ids) = 0;
  // Fails while imports are not allowed.
  virtual Status CheckImportPermission(const Context& ctx) = 0;
  virtual Status DeactivateUser(const std::string& user_id, const model::ActorData& actor) = 0;
  virtual Status DeleteUserGroup(const model::QRVGroup& group) = 0;
  virtual Result<std::vector<model::User>> GetAllSimpleUserList(
      const model::SimpleUserQueryParams& params) = 0;
  // The same users one at a time as the answer is read (see PlatformClient).
  virtual Status ForEachSimpleUser(const model::SimpleUserQueryParams& params,
                                   const std::function<void(model::User&&)>& each) = 0;
  virtual Maybe<model::User> GetByUserEmail(const std::string& email) = 0;
  virtual Result<std::string> GetInvitationLink(const std::string& user_id) = 0;
  virtual std::string GetMergedLocalGroupName(const std::string& name) = 0;
  virtual Maybe<model::QRVGroup> GetRootUserGroup(const Context& ctx) = 0;
  // The console app's link that signs the user on through the identity provider.
  virtual Result<std::string> GetSsoLoginLink(const std::string& user_id,
                                              const models::IdpDetail& idp) = 0;
  // "vqs" or "qrv".
  virtual std::string GetStrategyType() = 0;
  virtual Maybe<model::User> GetUserByID(const std::string& user_id) = 0;
  virtual Maybe<model::GenerateUserCredential> GetUserCredential(const std::string& user_id) = 0;
  virtual Maybe<model::QRVGroup> GetUserGroup(const std::string& group_id) = 0;
  virtual Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                                       const std::string& parent_id) = 0;
  virtual Result<StringList> ListAllUserIdsInGroup(const model::QRVGroup& group) = 0;
  virtual Result<std::map<std::string, StringList>> ListAllUserInGroups() = 0;
  virtual Result<model::QRVGroups> ListGroups(const Context& ctx) = 0;
  virtual Maybe<model::AssignmentsResult> ListResources(const std::string& subject_type,
                                                        const std::string& subject_id,
                                                        const StringList& resource_types) = 0;
  virtual Maybe<model::UserList> ListUserByIDs(const StringList& ids) = 0;
  virtual Result<bool> NeedUpdateUserGroups(const StringList& new_ids,
                                            const StringList& old_ids) = 0;
  virtual Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersAttributes(
      const model::ProfileMasterUpdateUsersAttributeParams& params) = 0;
  virtual Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersLifecycle(
      const model::ProfileMasterUpdateUsersLifecycleParams& params) = 0;
  virtual Status PublishLog(const Context& ctx, const model::SystemLog& log) = 0;
  virtual Status RemoveUsersFromGroup(const model::QRVGroup& group, const StringList& user_ids) = 0;
  // Mirrors the import's directory groups onto the platform; no result where
  // groups are not mirrored.
  virtual Maybe<model::SaveImportGroupResult> SaveImportGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
  virtual Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) = 0;
  virtual Status SystemIdpScopeSelected(const Context& ctx) = 0;
  virtual Status SystemIdpSetuped(const Context& ctx) = 0;
  virtual Status SystemIdpUpdated(const Context& ctx) = 0;
  virtual Result<std::string> TokenGetStandardAccessToken() = 0;
  virtual void UpdateSsoTestSuccess(const Context& ctx) = 0;
  virtual Status UpdateUserGroup(const model::QRVGroup& group) = 0;
  // Brings the user's directory memberships to the given group list.
  virtual Status UpdateUserGroups(const Context& ctx,
                                  const model::UpdateUserGroupParams& params) = 0;
  virtual Status UpdateUsersProfileMaster(const model::UpdateUsersPMParams& params) = 0;
  virtual Status UserIdPSyncStarted(const Context& ctx,
                                    const models::LdapImplStringType& directory_kind) = 0;
  virtual Status UserSyncDone(const Context& ctx) = 0;
  virtual void UserUpdateImportStats(const Context& ctx,
                                     const model::DirectoryImportStats& stats) = 0;
};

// The user platform of one environment type.
class ServiceStrategy : public PlatformOperations {
 public:
  virtual Maybe<model::User> GetUserByEmail(const std::string& email) = 0;
};

// What every other component calls: each call goes to the strategy of the
// environment type current at that moment. When no strategy can be had the
// call makes no request and answers the failure in the form of its result.
class StrategyProxy : public PlatformOperations {
 public:
  // Whether the current strategy's type is exactly `type`.
  virtual bool IsStrategy(const std::string& type) = 0;
};

// The app link around a sign-on link: the identity provider's domain and the
// link inserted as they are (the console app reads them unescaped). A domain
// that could break the link apart is refused.
Result<std::string> SsoAppLink(const std::string& domain, const std::string& link);

}  // namespace tavix::gateway
