// The two strategies: "vqs" over the cloud-side user service and "qrv" over
// the local platform, and what they share.
#pragma once

#include <memory>
#include <string>

#include "data/dao/import_settings_dao.h"
#include "frame/cfgs/local_configs.h"
#include "gateway/platform/platform_client.h"
#include "gateway/strategy/service_strategy.h"
#include "lib/log/logger.h"

namespace tavix::gateway {

// True when the lists differ in length or one holds an id the other lacks.
bool GroupListsDiffer(const StringList& new_ids, const StringList& old_ids);

// The operations that go to the peer client unchanged; the client is owned
// by the strategy that derives from this.
class ClientStrategy : public ServiceStrategy {
 public:
  // Takes a reference because this base is constructed before the members of the deriving class,
  // so the owning pointer there does not exist yet. The client must already be alive when it is
  // passed in.
  explicit ClientStrategy(PlatformClient& client) : client_(client) {}

  // These overrides do not make the class complete. The group decisions, the import permission,
  // the group mirroring, the sign-on link, the root group and the strategy type stay pure virtual,
  // so each strategy has to supply them. A new operation belongs here only if both platforms
  // forward it unchanged.
  Status ActivateUser(const std::string& user_id, const model::ActorData& actor) override;
  Maybe<model::User> AddUser(const model::ActorData& actor,
                             const model::AddUserParams& user) override;
  Result<std::string> AddUserGroup(const model::QRVGroup& group) override;
  Status AddUsersToGroup(const model::QRVGroup& group, const StringList& user_ids) override;
  Status AssignResourcesToSubject(const std::string& lead, const std::string& subject_type,
                                  const std::string& subject_id,
                                  const model::AssignmentsParams& params) override;
  Status DeactivateUser(const std::string& user_id, const model::ActorData& actor) override;
  Status DeleteUserGroup(const model::QRVGroup& group) override;
  Result<std::vector<model::User>> GetAllSimpleUserList(
      const model::SimpleUserQueryParams& params) override;
  // The callback is passed on by reference and not kept by this class.
  Status ForEachSimpleUser(const model::SimpleUserQueryParams& params,
                           const std::function<void(model::User&&)>& each) override;
  Maybe<model::User> GetByUserEmail(const std::string& email) override;
  Result<std::string> GetInvitationLink(const std::string& user_id) override;
  Maybe<model::User> GetUserByEmail(const std::string& email) override;
  Maybe<model::User> GetUserByID(const std::string& user_id) override;
  Maybe<model::GenerateUserCredential> GetUserCredential(const std::string& user_id) override;
  Maybe<model::QRVGroup> GetUserGroup(const std::string& group_id) override;
  Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                               const std::string& parent_id) override;
  Result<StringList> ListAllUserIdsInGroup(const model::QRVGroup& group) override;
  Result<std::map<std::string, StringList>> ListAllUserInGroups() override;
  Result<model::QRVGroups> ListGroups(const Context& ctx) override;
  Maybe<model::AssignmentsResult> ListResources(const std::string& subject_type,
                                                const std::string& subject_id,
                                                const StringList& resource_types) override;
  Maybe<model::UserList> ListUserByIDs(const StringList& ids) override;
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersAttributes(
      const model::ProfileMasterUpdateUsersAttributeParams& params) override;
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersLifecycle(
      const model::ProfileMasterUpdateUsersLifecycleParams& params) override;
  Status PublishLog(const Context& ctx, const model::SystemLog& log) override;
  Status RemoveUsersFromGroup(const model::QRVGroup& group, const StringList& user_ids) override;
  Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) override;
  Status SystemIdpSetuped(const Context& ctx) override;
  Status SystemIdpUpdated(const Context& ctx) override;
  Result<std::string> TokenGetStandardAccessToken() override;
  void UpdateSsoTestSuccess(const Context& ctx) override;
  // Changes one group. The plural UpdateUserGroups, which sets the memberships of a user, is not
  // forwarded here but left to the deriving strategy.
  Status UpdateUserGroup(const model::QRVGroup& group) override;
  Status UpdateUsersProfileMaster(const model::UpdateUsersPMParams& params) override;
  Status UserIdPSyncStarted(const Context& ctx,
                            const models::LdapImplStringType& directory_kind) override;
  Status UserSyncDone(const Context& ctx) override;
  void UserUpdateImportStats(const Context& ctx, const model::DirectoryImportStats& stats) override;

 private:
  // Not owned, and a reference cannot be pointed at another client later. The deriving strategy
  // must therefore keep the same client for its whole life: replacing or resetting its pointer
  // would leave each forwarder above with a dangling reference.
  PlatformClient& client_;
};

// Takes over the client, so the caller's pointer is null afterwards; the other services are
// shared. Unlike the "qrv" strategy this one is given the shadow-mode service and the directory
// import, the sources for the import permission and for the groups to mirror.
std::unique_ptr<ServiceStrategy> NewVQSImportStrategy(
    std::unique_ptr<VQSClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
    log::LoggerPtr logger, std::shared_ptr<ShadowServiceProvider> shadow_service,
    std::shared_ptr<DirectoryImportProvider> directory_import);

// client must not be null, since the constructor dereferences it to set up the base class.
// import_settings must not be null either: it is dereferenced without a check whenever the
// strategy decides whether group changes are allowed.
std::unique_ptr<ServiceStrategy> NewQRVImportStrategy(
    std::unique_ptr<QRVClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
    log::LoggerPtr logger, std::shared_ptr<dao::ImportSettingsDao> import_settings);

}  // namespace tavix::gateway
