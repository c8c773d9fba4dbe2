// The directory service's one implementation, shared by the files that build
// its operations: the settings and connection cache (directory_service.cpp),
// the entry fetch (entry_fetch.cpp), the delegated log-in
// (delegate_auth.cpp), the settings test (settings_check.cpp), the lifecycle
// (lifecycle.cpp), the mapping and scope editing (mapping_edit.cpp) and the
// scope carried over an identifier change (scope_carry.cpp).
// Internal to the directory connectors: other subsystems hold DirectoryService.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/codes.h"
#include "directory/directory_service.h"
#include "directory/settings_cache.h"

namespace tavix::directory {

// A DN inside one of the units (define::DnInside: relative names compared,
// never the text).
bool InsideAnyUnit(std::string_view dn, const std::vector<std::string>& units);

class directoryService : public DirectoryService {
 public:
  directoryService(DirectoryServiceDeps deps, DirectoryServiceOptions options);
  ~directoryService() override;

  // Settings and state (directory_service.cpp).
  Result<model::LdapBaseConfig> GetLdapBaseConfig(const Context& ctx) override;
  Result<model::LdapIntegrationConfig> GetAttrMappingConfig(
      const model::LdapBaseConfig& base) override;
  Result<model::LdapIntegrationConfig> GetLdapIntegrationConfig(const Context& ctx) override;
  Result<model::LdapDeployConfig> GetDeployConfig(const Context& ctx) override;
  Result<bool> IsRegistered() override;
  Result<bool> IsActivated() override;
  Result<bool> IsConfigured() override;
  Status CheckActivated() override;
  bool IsInstalled() override { return true; }
  void SetCachedConfigBase(model::LdapBaseConfig base) override;
  void ClearCachedConfigBase() override;
  void SetCachedAttrMapping(model::LdapIntegrationConfig mapping) override;
  void ClearCachedAttrMapping() override;

  // Connection cache (directory_service.cpp).
  Result<BindLDAPConnPtr> GetOrCreateAuthConn(const Context& ctx) override;
  Result<BindLDAPConnPtr> getOrCreateAuthConn(const Context& ctx);
  // A bound connection of the caller's own, not shared.
  Result<BindLDAPConnPtr> dialAuthConn(const Context& ctx);
  Result<LDAPConnPtr> getOrCreateUnAuthConn(const Context& ctx) override;
  void closeConns() override;

  // Entry fetch (entry_fetch.cpp).
  Result<model::FetchEntriesResp> FetchEntries(const Context& ctx,
                                               const model::FetchEntriesReq& req) override;
  Result<std::vector<model::AdOu>> ListAdConnectOus(
      const Context& ctx, bool connect_all, const std::vector<std::string>& ou_ids) override;
  // Its steps, each on the bound connection `conn` gives. A failed unit
  // search is logged and, unless `fail_on_search`, answered as no units.
  using ConnSource = std::function<Result<BindLDAPConnPtr>()>;
  Result<model::LDAPEntries> fetchOtherEntries(const ConnSource& conn,
                                               const model::LdapDeployImport& import,
                                               bool fail_on_search);
  Result<model::LDAPEntries> fetchGroupEntries(const ConnSource& conn,
                                               const model::LdapDeployImport& import,
                                               const std::string& member_field, bool all_group);
  // With a sink, each page of user entries goes to it once its ranged
  // members are read, and the answer holds none. The DNs of the referrals
  // met (search references, referral objects) go to `referrals`.
  using UserPageSink = std::function<Status(model::LDAPEntries& page)>;
  Result<model::LDAPEntries> fetchUserEntries(const ConnSource& conn,
                                              const model::LdapDeployConfig& deploy, bool by_rule,
                                              const UserPageSink& sink,
                                              std::vector<std::string>& referrals);
  Result<model::LDAPEntries> fetchGroupMemberEntries(const ConnSource& conn,
                                                     const model::LdapDeployConfig& deploy,
                                                     const UserPageSink& sink);
  // The entries with every ranged value of `member_field` read.
  Result<model::LDAPEntries> completeMembers(BindLDAPConn& conn, model::LDAPEntries entries,
                                             const std::string& member_field);
  Result<std::vector<std::string>> listUserEntryDnUnderGroup(BindLDAPConn& conn,
                                                             const std::string& group_dn,
                                                             const std::string& member_field);

  // Delegated log-in (delegate_auth.cpp).
  Result<model::LdapUser> DelegateAuth(const Context& ctx, const std::string& email,
                                       const std::string& password, bool check_password) override;
  Result<model::LDAPEntry> GetUserByEmail(const Context& ctx, const std::string& email) override;

  // Settings test (settings_check.cpp).
  Result<model::CheckIntegrationConfigResp> CheckIntegrationConfig(
      const Context& ctx, model::CheckIntegrationConfig input) override;
  // The sample user under the first DN that holds it, else none and the
  // message of the last DN tried.
  std::pair<std::optional<model::TestConfigurationUser>, std::string> testConfigurationUser(
      BindLDAPConn& conn, const std::vector<std::string>& dns,
      const model::CheckIntegrationConfig& input);

  // Lifecycle (lifecycle.cpp).
  Status LdapSetup(const Context& ctx, model::RegistrationParams params) override;
  Status LdapBaseUpdate(const Context& ctx, model::RegistrationParams params) override;
  Status LdapUpdateStatus(const Context& ctx, const std::string& action) override;
  Result<std::optional<model::LdapBaseConfig>> LdapRemove(const Context& ctx,
                                                          bool skip_check_activated) override;
  Status DraftRemoveLdap(const Context& ctx) override;
  Status InitLdapByType(const Context& ctx, const std::string& kind) override;
  Status PublishServiceStatusEvent() override;
  // The handler of "directory.setuped": the user platform learns, outside
  // any request, that an identity provider was set up.
  static Status handleDirectorySetuped(gateway::ServiceStrategyManager& manager);

 private:
  // Lifecycle steps (lifecycle.cpp). A registration runs `before_store`
  // (when given) once the new settings passed their checks and before
  // anything of them is stored; its failure ends the registration.
  using RegisterStep = std::function<Status()>;
  Status SafeRegister(const Context& ctx, const model::RegistrationParams& params,
                      const RegisterStep& before_store = {});
  Status registerLdap(const model::RegistrationParams& params, const RegisterStep& before_store);
  Status setupEntraIDClient(const Context& ctx, const model::RegistrationParams& params,
                            const RegisterStep& before_store);
  Status storeCert(const std::optional<model::ClientCert>& cert, bool usable);
  Status activate(const Context& ctx);
  Status checkNotRegistered(const model::RegistrationParams& params);
  Status checkBaseDns(BindLDAPConn& conn, const model::RegistrationParams& params);
  Status storeRegistered(const model::LdapBaseConfig& base);
  // Both removals; `keep_environment` keeps "vqs.enable" (the removal inside
  // a setup). Called under the register lock.
  Result<std::optional<model::LdapBaseConfig>> removeRegistered(const Context& ctx,
                                                                bool skip_check_activated,
                                                                bool keep_environment);
  void removeSettings(const Context& ctx, bool keep_environment);
  void restoreCert(const std::optional<model::ClientCert>& cert);
  void postManage(const Context& ctx, std::string_view kind, std::string action);
  void notifyIdpUpdated(const Context& ctx);
  int64_t now() const;

 public:
  // Mapping and scope editing (mapping_edit.cpp).
  Result<model::LdapIntegrationConfig> TransferIntegrationConfig(
      const Context& ctx, const model::UpdateLdapIntegrationConfig& form) override;
  Status UpdateLdapIntegrationConfig(const Context& ctx,
                                     model::LdapIntegrationConfig mapping) override;
  Result<std::vector<model::AttributeSchema>> GetLdapAttrMapping(const Context& ctx) override;
  Status UpdateLdapAttrMapping(const Context& ctx,
                               const std::vector<model::AttributeSchema>& items) override;
  Status UpdateAdConnectOus(const Context& ctx, bool all,
                            const std::vector<std::string>& ou_ids) override;
  Status UpdateAdImportScope(const Context& ctx, bool all, const std::vector<std::string>& ou_ids,
                             const std::vector<std::string>& group_ids,
                             const std::vector<std::string>& user_ids) override;
  Result<model::ImportScopeResp> GetAdImportScope(const Context& ctx) override;
  Status RemoveGroupFromImportScope(const Context& ctx,
                                    const std::vector<std::string>& group_ids) override;
  // Scope carried over a change of the identifier attributes
  // (scope_carry.cpp): the connected groups, units and users of `mapping`,
  // named by `previous`'s ids, are found again in the directory and named by
  // `mapping`'s. One that the directory no longer holds keeps its id.
  Status carryScopeOver(const Context& ctx, const model::LdapIntegrationConfig& previous,
                        model::LdapIntegrationConfig& mapping);
  // One change event of the mapping, for the field with that label.
  static void sendConfigEvent(systemlog::SystemLog& system_log, const std::string& user_id,
                              const std::string& name, const std::string& label);
  void notifyScopeSelected(const Context& ctx);
  // The field type of an identifier by its attribute, after the directory
  // kind's own schema.
  std::function<std::string(std::string_view)> idTypeOf(const model::LdapBaseConfig& base);

 private:
  // A secret never reaches a log line, also inside a wrapped error's text.
  static std::string Scrub(std::string text, std::string_view secret);

  // The held connection when it answers its ping; a dead one is closed and
  // the slot emptied.
  template <typename Ptr>
  Ptr liveConn(Ptr& slot, log::LocFormat<std::string> warning);
  // Stores a fresh connection unless another caller filled the slot first;
  // then the fresh one is closed and the stored one answered.
  template <typename Ptr>
  Ptr keepFirst(Ptr& slot, Ptr fresh);
  void loadClientCert();

  Result<bool> flag(cfgs::BoolConfigKey key);
  model::LdapIntegrationConfig getDefaultAttrMapping(const model::LdapBaseConfig& base);
  // A failed write is reported and otherwise ignored: the mapping chosen is
  // still the one in use.
  void storeMapping(const model::LdapIntegrationConfig& mapping);

  // The collaborators, as handed over at construction.
  std::shared_ptr<cfgs::LocalConfigs> configs_;
  log::LoggerPtr l_;
  // The register lock of the lifecycle operations, timed so that a caller
  // waiting for it can give up.
  std::timed_mutex registerMutex_;
  std::shared_ptr<env::EnvManager> envManager_;
  std::shared_ptr<Dialer> ldapDialer_;
  std::shared_ptr<closer::EventBus> eventBus_;
  std::shared_ptr<DirectoryEntryService> entryService_;
  std::shared_ptr<dao::ImportRuleDao> importRuleDao_;
  std::shared_ptr<dao::AdOuDao> adOuDao_;
  EntraConfigChecker entraConfigChecker_;
  std::shared_ptr<systemlog::SystemLog> systemLog_;
  std::shared_ptr<gateway::ServiceStrategyManager> strategyManager_;
  std::shared_ptr<EntraService> entraService_;
  DirectoryServiceOptions options_;
  closer::EventBus::SubscriptionId setupedSubscription_ = 0;

  std::mutex connsMu_;
  std::mutex bindMu_;         // one password check at a time on the unbound connection
  LDAPConnPtr unAuthConn_;    // guarded by connsMu_
  BindLDAPConnPtr authConn_;  // guarded by connsMu_
  CachedRecord<model::LdapBaseConfig> cachedConfigBase_;
  CachedRecord<model::LdapIntegrationConfig> cacheConfigAttrMapping_;
};

}  // namespace tavix::directory
