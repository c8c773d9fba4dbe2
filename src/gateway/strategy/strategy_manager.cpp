/*
 * Routes calls on the user platform to the strategy of the environment in force at that moment.
 * The proxy asks the manager for the current strategy and runs the matching method on it, keeping
 * nothing between calls. The manager reads the type from the environment manager, looks it up in a
 * map of finished strategies and builds a missing one. The map and the providers share one
 * reader-writer lock, which is released before the strategy's method runs. SetProviders must come
 * before the first resolution; without a strategy the proxy answers with an error or a plain
 * fallback value.
 */
#include "gateway/strategy/strategy_manager.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <shared_mutex>
#include <type_traits>

#include "gateway/strategy/import_strategies.h"

namespace tavix::gateway {
namespace {

// What a call answers when no strategy can be had: the resolution error
// where the result can carry one, otherwise the plain empty answer.
template <typename R>
R Unresolved(const Error& err) {
  // The exact return type decides at compile time: bool gives false and std::string gives "",
  // while Result<bool> and Result<std::string> are different types and so carry the error.
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, bool> || std::is_same_v<R, std::string>) {
    return R{};
  } else {
    return Fail(err);
  }
}

// Resolves the current strategy afresh and calls `op` on it with the
// caller's arguments; without a strategy nothing is called.
template <typename Op, typename... Args>
std::invoke_result_t<Op, ServiceStrategy&, const Args&...> Forward(ServiceStrategyManager& manager,
                                                                   Op op, const Args&... args) {
  using R = std::invoke_result_t<Op, ServiceStrategy&, const Args&...>;
  // A caller's Context inside `args` reaches only `op`; the resolution itself gets a background
  // one.
  auto strategy = manager.GetStrategy(Context::Background());
  if (!strategy) return Unresolved<R>(strategy.error());
  // The local result holds a shared_ptr, so the strategy stays alive until the call returns. The
  // first `*` opens the result, the second the pointer.
  return std::invoke(op, **strategy, args...);
}

// Holds no strategy, so a caller may keep the proxy across a change of environment; two calls in a
// row can then land on different strategies. A new method usually needs one Forward line, but if
// its fallback must be something other than false, empty or an error, it has to resolve the
// strategy itself, as GetMergedLocalGroupName does.
class strategyProxy final : public StrategyProxy {
 public:
  explicit strategyProxy(ServiceStrategyManager& manager) : manager_(manager) {}

  Status ActivateUser(const std::string& user_id, const model::ActorData& actor) override {
    return Forward(manager_, &ServiceStrategy::ActivateUser, user_id, actor);
  }
  // A Maybe has three outcomes: an error, no value, or a value. A failed resolution takes the
  // error, so it cannot be mistaken for an absent user.
  Maybe<model::User> AddUser(const model::ActorData& actor,
                             const model::AddUserParams& user) override {
    return Forward(manager_, &ServiceStrategy::AddUser, actor, user);
  }
  Result<std::string> AddUserGroup(const model::QRVGroup& group) override {
    return Forward(manager_, &ServiceStrategy::AddUserGroup, group);
  }
  Status AddUsersToGroup(const model::QRVGroup& group, const StringList& user_ids) override {
    return Forward(manager_, &ServiceStrategy::AddUsersToGroup, group, user_ids);
  }
  // A false answer has two possible causes, a strategy that does not allow the update or no
  // strategy at all, and the caller cannot tell them apart.
  bool AllowUpdateUserGroups() override {
    return Forward(manager_, &ServiceStrategy::AllowUpdateUserGroups);
  }
  Status AssignResourcesToSubject(const std::string& lead, const std::string& subject_type,
                                  const std::string& subject_id,
                                  const model::AssignmentsParams& params) override {
    return Forward(manager_, &ServiceStrategy::AssignResourcesToSubject, lead, subject_type,
                   subject_id, params);
  }
  Result<GroupsChange> CalculateUserGroupsChange(const Context& ctx, const std::string& user_id,
                                                 const StringList& group_ids) override {
    return Forward(manager_, &ServiceStrategy::CalculateUserGroupsChange, ctx, user_id, group_ids);
  }
  Status CheckImportPermission(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::CheckImportPermission, ctx);
  }
  Status DeactivateUser(const std::string& user_id, const model::ActorData& actor) override {
    return Forward(manager_, &ServiceStrategy::DeactivateUser, user_id, actor);
  }
  Status DeleteUserGroup(const model::QRVGroup& group) override {
    return Forward(manager_, &ServiceStrategy::DeleteUserGroup, group);
  }
  Result<std::vector<model::User>> GetAllSimpleUserList(
      const model::SimpleUserQueryParams& params) override {
    return Forward(manager_, &ServiceStrategy::GetAllSimpleUserList, params);
  }
  // If no strategy is resolved, `each` is never called and the Status carries the error.
  Status ForEachSimpleUser(const model::SimpleUserQueryParams& params,
                           const std::function<void(model::User&&)>& each) override {
    return Forward(manager_, &ServiceStrategy::ForEachSimpleUser, params, each);
  }
  Maybe<model::User> GetByUserEmail(const std::string& email) override {
    return Forward(manager_, &ServiceStrategy::GetByUserEmail, email);
  }
  Result<std::string> GetInvitationLink(const std::string& user_id) override {
    return Forward(manager_, &ServiceStrategy::GetInvitationLink, user_id);
  }
  std::string GetMergedLocalGroupName(const std::string& name) override {
    // Forward would answer "" on failure. This method resolves by hand so that the caller gets its
    // own name back unchanged and never a blank one caused by a failed resolution.
    auto strategy = manager_.GetStrategy(Context::Background());
    if (!strategy) return name;
    return (*strategy)->GetMergedLocalGroupName(name);
  }
  Maybe<model::QRVGroup> GetRootUserGroup(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::GetRootUserGroup, ctx);
  }
  Result<std::string> GetSsoLoginLink(const std::string& user_id,
                                      const models::IdpDetail& idp) override {
    return Forward(manager_, &ServiceStrategy::GetSsoLoginLink, user_id, idp);
  }
  // An empty string means that no strategy could be resolved.
  std::string GetStrategyType() override {
    return Forward(manager_, &ServiceStrategy::GetStrategyType);
  }
  Maybe<model::User> GetUserByID(const std::string& user_id) override {
    return Forward(manager_, &ServiceStrategy::GetUserByID, user_id);
  }
  Maybe<model::GenerateUserCredential> GetUserCredential(const std::string& user_id) override {
    return Forward(manager_, &ServiceStrategy::GetUserCredential, user_id);
  }
  Maybe<model::QRVGroup> GetUserGroup(const std::string& group_id) override {
    return Forward(manager_, &ServiceStrategy::GetUserGroup, group_id);
  }
  Maybe<model::QRVGroup> GroupCheckIfNameExist(const std::string& name,
                                               const std::string& parent_id) override {
    return Forward(manager_, &ServiceStrategy::GroupCheckIfNameExist, name, parent_id);
  }
  Result<StringList> ListAllUserIdsInGroup(const model::QRVGroup& group) override {
    return Forward(manager_, &ServiceStrategy::ListAllUserIdsInGroup, group);
  }
  Result<std::map<std::string, StringList>> ListAllUserInGroups() override {
    return Forward(manager_, &ServiceStrategy::ListAllUserInGroups);
  }
  Result<model::QRVGroups> ListGroups(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::ListGroups, ctx);
  }
  Maybe<model::AssignmentsResult> ListResources(const std::string& subject_type,
                                                const std::string& subject_id,
                                                const StringList& resource_types) override {
    return Forward(manager_, &ServiceStrategy::ListResources, subject_type, subject_id,
                   resource_types);
  }
  Maybe<model::UserList> ListUserByIDs(const StringList& ids) override {
    return Forward(manager_, &ServiceStrategy::ListUserByIDs, ids);
  }
  Result<bool> NeedUpdateUserGroups(const StringList& new_ids, const StringList& old_ids) override {
    return Forward(manager_, &ServiceStrategy::NeedUpdateUserGroups, new_ids, old_ids);
  }
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersAttributes(
      const model::ProfileMasterUpdateUsersAttributeParams& params) override {
    return Forward(manager_, &ServiceStrategy::ProfileMasterUpdateUsersAttributes, params);
  }
  Maybe<model::ProfileMasterUpdateUserResult> ProfileMasterUpdateUsersLifecycle(
      const model::ProfileMasterUpdateUsersLifecycleParams& params) override {
    return Forward(manager_, &ServiceStrategy::ProfileMasterUpdateUsersLifecycle, params);
  }
  Status PublishLog(const Context& ctx, const model::SystemLog& log) override {
    return Forward(manager_, &ServiceStrategy::PublishLog, ctx, log);
  }
  Status RemoveUsersFromGroup(const model::QRVGroup& group, const StringList& user_ids) override {
    return Forward(manager_, &ServiceStrategy::RemoveUsersFromGroup, group, user_ids);
  }
  Maybe<model::SaveImportGroupResult> SaveImportGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override {
    return Forward(manager_, &ServiceStrategy::SaveImportGroup, ctx, query);
  }
  Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::SystemGetHubInfo, ctx);
  }
  Status SystemIdpScopeSelected(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::SystemIdpScopeSelected, ctx);
  }
  Status SystemIdpSetuped(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::SystemIdpSetuped, ctx);
  }
  Status SystemIdpUpdated(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::SystemIdpUpdated, ctx);
  }
  Result<std::string> TokenGetStandardAccessToken() override {
    return Forward(manager_, &ServiceStrategy::TokenGetStandardAccessToken);
  }
  // With a void result a failed resolution is dropped here: the strategy is not told and the
  // caller sees no error. UserUpdateImportStats behaves the same way.
  void UpdateSsoTestSuccess(const Context& ctx) override {
    Forward(manager_, &ServiceStrategy::UpdateSsoTestSuccess, ctx);
  }
  Status UpdateUserGroup(const model::QRVGroup& group) override {
    return Forward(manager_, &ServiceStrategy::UpdateUserGroup, group);
  }
  Status UpdateUserGroups(const Context& ctx, const model::UpdateUserGroupParams& params) override {
    return Forward(manager_, &ServiceStrategy::UpdateUserGroups, ctx, params);
  }
  Status UpdateUsersProfileMaster(const model::UpdateUsersPMParams& params) override {
    return Forward(manager_, &ServiceStrategy::UpdateUsersProfileMaster, params);
  }
  Status UserIdPSyncStarted(const Context& ctx,
                            const models::LdapImplStringType& directory_kind) override {
    return Forward(manager_, &ServiceStrategy::UserIdPSyncStarted, ctx, directory_kind);
  }
  Status UserSyncDone(const Context& ctx) override {
    return Forward(manager_, &ServiceStrategy::UserSyncDone, ctx);
  }
  void UserUpdateImportStats(const Context& ctx,
                             const model::DirectoryImportStats& stats) override {
    Forward(manager_, &ServiceStrategy::UserUpdateImportStats, ctx, stats);
  }

  // False covers both another type and a failed resolution; the `&&` keeps the failed result from
  // being dereferenced.
  bool IsStrategy(const std::string& type) override {
    auto strategy = manager_.GetStrategy(Context::Background());
    return strategy && (*strategy)->GetStrategyType() == type;
  }

 private:
  // Not owned: the manager holds this proxy as a member, so the reference lasts as long as the
  // proxy does.
  ServiceStrategyManager& manager_;
};

class serviceStrategyManager final : public ServiceStrategyManager {
 public:
  // The providers are not among the arguments because they arrive later through SetProviders;
  // until then the manager exists but cannot make a strategy.
  serviceStrategyManager(std::shared_ptr<cfgs::LocalConfigs> cfg,
                         std::shared_ptr<props::AppProps> props, log::LoggerPtr logger,
                         std::shared_ptr<env::EnvManager> env_manager,
                         std::shared_ptr<dao::ImportSettingsDao> import_settings)
      : cfg_(std::move(cfg)),
        props_(std::move(props)),
        log_(std::move(logger)),
        env_manager_(std::move(env_manager)),
        import_settings_(std::move(import_settings)) {}

  void SetProviders(std::shared_ptr<DirectoryImportProvider> directory_import,
                    std::shared_ptr<ShadowServiceProvider> shadow_service) override {
    // Both pointers change under one write lock, so InitStrategy sees either the old pair or the
    // new one, never a mix. Strategies already in the map keep the providers they were made with.
    std::unique_lock lock(mu_);
    directory_import_ = std::move(directory_import);
    shadow_service_ = std::move(shadow_service);
  }

  bool HasProviders() override {
    std::shared_lock lock(mu_);
    return directory_import_ && shadow_service_;
  }

  // The context is not used. The type is asked for on every call, so a changed environment takes
  // effect at the next resolution, while the strategy of the former type stays in the map for a
  // later return.
  Result<std::shared_ptr<ServiceStrategy>> GetStrategy(const Context&) override {
    auto type = GetCurrentStrategyType();
    if (!type) return Fail(Error::Wrap(type.error(), "failed to get current environment"));
    return GetStrategyOf(*type);
  }

  Result<std::shared_ptr<ServiceStrategy>> GetStrategyOf(const std::string& type) override {
    {
      // The usual case, a strategy that already exists, needs only the shared lock, so concurrent
      // callers do not wait for each other.
      std::shared_lock lock(mu_);
      if (auto it = strategies_.find(type); it != strategies_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // The lookup is repeated because another thread may have made the strategy between the release
    // of the shared lock and this one. Without it a second instance would be built, and emplace
    // would leave the first in the map while this caller held the other.
    if (auto it = strategies_.find(type); it != strategies_.end()) return it->second;
    auto made = InitStrategy(type);
    // A failure stores nothing, so the next call tries again, for instance once the providers have
    // been set.
    if (!made) return Fail(made.error());
    // Ownership turns from unique to shared here: one reference goes into the map, one to the
    // caller.
    std::shared_ptr<ServiceStrategy> strategy = std::move(*made);
    strategies_.emplace(type, strategy);
    log_->Infof("[StrategyManager] Registered {} strategy", type);
    return strategy;
  }

  // The answer is not cached here, and GetStrategy relies on that to follow the environment.
  Result<std::string> GetCurrentStrategyType() override {
    return env_manager_->GetCurrentEnvironment(Context::Background());
  }

  // Lists only the types already resolved once, not those that could be made. The keys are copied
  // under the lock, so the caller's list does not change afterwards.
  std::vector<std::string> ListRegisteredStrategies() override {
    std::shared_lock lock(mu_);
    std::vector<std::string> types;
    for (const auto& [type, strategy] : strategies_) types.push_back(type);
    return types;
  }

  // The reference points into the manager, so a caller must keep the manager alive while using it.
  StrategyProxy& Strategy() override { return proxy_; }

 private:
  // Runs under the write lock of mu_.
  Result<std::unique_ptr<ServiceStrategy>> InitStrategy(const std::string& type) {
    // All three are required whatever the type: the qrv strategy takes neither provider, yet it
    // cannot be made before SetProviders. As mu_ is not recursive, nothing called from here may
    // come back to a manager method that locks it.
    if (!directory_import_ || !shadow_service_ || !import_settings_) {
      return Fail(kProvidersNotSet);
    }
    if (type == env::kVqs) {
      // The client is made for this strategy and passes into its ownership; the providers are
      // shared.
      return NewVQSImportStrategy(NewVQSClient(cfg_, props_, log_), cfg_, log_, shadow_service_,
                                  directory_import_);
    }
    if (type == env::kQrv) {
      return NewQRVImportStrategy(NewQRVClient(cfg_, props_, log_), cfg_, log_, import_settings_);
    }
    // Any other type ends here: "abc" gives "strategy not found for type: abc", and no entry is
    // made for it.
    return Failf("strategy not found for type: {}", type);
  }

  // These five are set once in the constructor and the pointers never change, so they are read
  // without mu_.
  const std::shared_ptr<cfgs::LocalConfigs> cfg_;
  const std::shared_ptr<props::AppProps> props_;
  const log::LoggerPtr log_;
  const std::shared_ptr<env::EnvManager> env_manager_;
  const std::shared_ptr<dao::ImportSettingsDao> import_settings_;

  std::shared_mutex mu_;  // guards the two providers and strategies_
  std::shared_ptr<DirectoryImportProvider> directory_import_;
  std::shared_ptr<ShadowServiceProvider> shadow_service_;
  // Entries are only added, never replaced or removed, so callers asking for the same type share
  // one instance.
  std::map<std::string, std::shared_ptr<ServiceStrategy>> strategies_;

  // Built while the manager is still being constructed, which works because the proxy's
  // constructor only stores the reference and calls nothing on it.
  strategyProxy proxy_{*this};
};

}  // namespace

// The concrete class is local to this source, so other code gets a manager through this function
// and then has to call SetProviders.
std::shared_ptr<ServiceStrategyManager> NewServiceStrategyManager(
    std::shared_ptr<cfgs::LocalConfigs> cfg, std::shared_ptr<props::AppProps> props,
    log::LoggerPtr logger, std::shared_ptr<env::EnvManager> env_manager,
    std::shared_ptr<dao::ImportSettingsDao> import_settings) {
  return std::make_shared<serviceStrategyManager>(std::move(cfg), std::move(props),
                                                  std::move(logger), std::move(env_manager),
                                                  std::move(import_settings));
}

}  // namespace tavix::gateway
