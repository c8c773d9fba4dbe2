// The clients of the user platform: the local platform (QRV) over a unix
// socket and the cloud-side user service (VQS) over HTTP, both JSON-RPC 2.0,
// one operation per remote method. A look-up answered with null gives no
// record and no error; errors of the peer and of the transport pass up
// unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/platform/groups.h"
#include "data/platform/profile_master.h"
#include "data/platform/resources.h"
#include "data/platform/system.h"
#include "data/platform/system_log.h"
#include "data/platform/users.h"
#include "frame/cfgs/local_configs.h"
#include "frame/props/app_props.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::gateway {

using StringList = std::vector<std::string>;
template <typename T>
using Maybe = Result<std::optional<T>>;

// "[a b]": a list as a log line prints it.
std::string ListText(const StringList& l);

// The operations both clients have.
class PlatformClient {
 public:
  virtual ~PlatformClient() = default;

  virtual Status ActivateUser(const std::string& user_id, const model::ActorData& actor) = 0;
  virtual Maybe<model::User> AddUser(const model::ActorData& actor,
                                     const model::AddUserParams& user) = 0;
  virtual Result<std::string> AddUserGroup(const model::QRVGroup& group) = 0;
  virtual Status AddUsersToGroup(const model::QRVGroup& group, const StringList& user_ids) = 0;
  virtual Status AssignResourcesToSubject(const std::string& lead, const std::string& subject_type,
                                          const std::string& subject_id,
                                          const model::AssignmentsParams& params) = 0;
  virtual Maybe<model::BatchAddUserResult> BatchAddUserSL(const model::BatchAddUserParams& params,
                                                          const model::ActorData& actor) = 0;
  virtual Status DeactivateUser(const std::string& user_id, const model::ActorData& actor) = 0;
  virtual Status DeleteUserGroup(const model::QRVGroup& group) = 0;
  virtual Result<std::vector<model::User>> GetAllSimpleUserList(
      const model::SimpleUserQueryParams& params) = 0;
  // The same users handed to `each` one at a time as the answer is read, so
  // that the list is never held whole; a user that does not read fails the
  // call, after those before it were handed over.
  virtual Status ForEachSimpleUser(const model::SimpleUserQueryParams& params,
                                   const std::function<void(model::User&&)>& each) = 0;
  virtual Result<std::vector<model::User>> GetAllUserList() = 0;
  virtual Maybe<model::User> GetByUserEmail(const std::string& email) = 0;
  virtual Result<std::string> GetInvitationLink(const std::string& user_id) = 0;
  virtual Maybe<model::User> GetUserByEmail(const std::string& email) = 0;
  virtual Maybe<model::User> GetUserByID(const std::string& user_id) = 0;
  virtual Maybe<model::GenerateUserCredential> GetUserCredential(const std::string& user_id) = 0;
  // "The requested item does not exist." gives no group and no error.
  virtual Maybe<model::QRVGroup> GetUserGroup(const std::string& group_id) = 0;
  virtual Result<std::vector<model::User>> GetUserListByUniqueIds(const StringList& ids) = 0;
  // As GetUserGroup for a missing group.
  virtual Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                                       const std::string& parent_id) = 0;
  virtual Result<StringList> ListAllUserIdsInGroup(const model::QRVGroup& group) = 0;
  virtual Result<std::map<std::string, StringList>> ListAllUserInGroups() = 0;
  // A failure gives the error (the caller's list stays empty).
  virtual Result<model::QRVGroups> ListGroups() = 0;
  virtual Maybe<model::AssignmentsResult> ListResources(const std::string& subject_type,
                                                        const std::string& subject_id,
                                                        const StringList& resource_types) = 0;
  virtual Result<model::Roles> ListRolesOfUser(const std::string& user_id) = 0;
  virtual Maybe<model::UserList> ListUserByIDs(const StringList& ids) = 0;
  virtual Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersAttributes(
      const model::ProfileMasterUpdateUsersAttributeParams& params) = 0;
  virtual Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersLifecycle(
      const model::ProfileMasterUpdateUsersLifecycleParams& params) = 0;
  virtual Status PublishLog(const model::SystemLog& log) = 0;
  virtual Status RemoveUsersFromGroup(const model::QRVGroup& group, const StringList& user_ids) = 0;
  virtual Status SaveGroups(const std::vector<model::CreateGroupParam>& groups) = 0;
  virtual Result<std::string> TokenGetStandardAccessToken() = 0;
  virtual Status UpdateUserGroup(const model::QRVGroup& group) = 0;
  virtual Status UpdateUserGroups(const model::UpdateUserGroupParams& params) = 0;
  virtual Status UpdateUsersProfileMaster(const model::UpdateUsersPMParams& params) = 0;

  // Answered by the QRV client itself, without a call.
  virtual Result<model::HubInfoBo> SystemGetHubInfo() = 0;
  virtual Result<std::string> SystemGetOrgID() = 0;
  virtual Status SystemIdpSetuped() = 0;
  virtual Status SystemIdpUpdated() = 0;
  virtual Status UserIdPSyncStarted(const std::string& directory_kind) = 0;
  virtual Status UserSyncDone() = 0;
  virtual void UpdateSsoTestSuccess() = 0;
  virtual void UserUpdateImportStats(const model::DirectoryImportStats& stats) = 0;
};

class QRVClient : public virtual PlatformClient {
 public:
  virtual Maybe<model::QRVGroup> GetRootUserGroup() = 0;
};

class VQSClient : public virtual PlatformClient {
 public:
  virtual Status AddGroups(const model::QRVGroups& groups) = 0;
  virtual Status AddUserToGroups(const std::string& user_id, const StringList& group_ids) = 0;
  virtual Status DeleteGroups(const StringList& group_ids) = 0;
  virtual Result<std::vector<model::ServiceUserInGroup>> ListUserInGroupsByUserId(
      const std::string& user_id) = 0;
  virtual Status RemoveUserFromGroups(const std::string& user_id, const StringList& group_ids) = 0;
  virtual Status SystemIdpScopeSelected() = 0;
  virtual Status UpdateGroups(const model::QRVGroups& groups) = 0;
};

// The setting that names further users (numeric ids, comma-separated) whose
// socket the QRV client accepts besides root and the service's own user.
inline constexpr std::string_view kQrvPeerUidsProperty = "path.qrv_go.peer_uids";

// Both dial once and never fail: without a connection each call dials first.
std::unique_ptr<QRVClient> NewQRVClient(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                        std::shared_ptr<props::AppProps> props,
                                        log::LoggerPtr logger);
std::unique_ptr<VQSClient> NewVQSClient(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                        std::shared_ptr<props::AppProps> props,
                                        log::LoggerPtr logger);

}  // namespace tavix::gateway
