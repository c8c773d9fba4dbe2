// The directory service: owner of the one configured directory's settings and
// state in the local settings, and the gate of every directory operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/directory/attribute_schema.h"
#include "data/directory/deploy.h"
#include "data/directory/fetch.h"
#include "data/directory/forms.h"
#include "data/directory/registration.h"
#include "data/directory/settings.h"
#include "data/directory/users.h"
#include "directory/entra/entra_service.h"
#include "directory/entry_service.h"
#include "directory/ldap/ldap_conn.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "lib/clock/clock.h"
#include "lib/closer/event_bus.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// Event-bus topics. "directory.setuped" carries nothing: a successful setup
// (and the identity provider) publishes it, and the directory service tells
// the user platform that an identity provider was set up.
inline constexpr std::string_view kTopicDirectorySetuped = "directory.setuped";
// Published with a ServiceStatus at each activation.
inline constexpr std::string_view kTopicServicesStatusUpdated = "app.services.status_updated";
struct ServiceStatus {
  bool installed = true;
  bool configured = false;
  bool activated = false;
};

struct DirectoryServiceOptions {
  std::string static_path;  // "path.static": the attribute-schema files live under it
  EntraOptions entra;       // where the Entra settings check signs in
  clock::ClockPtr clock;    // the system clock by default
};
DirectoryServiceOptions DirectoryServiceOptionsFromProps(const props::AppProps& props);
// The dialer's time limits: "ldap.response_timeout" (seconds) bounds the wait
// for each answer of a directory.
DialerOptions DialerOptionsFromProps(const props::AppProps& props);

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;

  // The connection settings with LastImportedAt and Status filled.
  // "CODE_DIRECTORY_NOT_REGISTERED" when none are stored, "CODE_DIRECTORY_DB"
  // when the local settings cannot be read.
  virtual Result<model::LdapBaseConfig> GetLdapBaseConfig(const Context& ctx) = 0;
  // The attribute mapping in use; `base` only serves to build the defaults.
  // The first read after a start stores the defaults when nothing is stored
  // and completes a stored mapping with them. A failed read of the local
  // settings is returned; nothing is then stored or cached.
  virtual Result<model::LdapIntegrationConfig> GetAttrMappingConfig(
      const model::LdapBaseConfig& base) = 0;
  virtual Result<model::LdapIntegrationConfig> GetLdapIntegrationConfig(const Context& ctx) = 0;
  // The search and import parameters derived from both records.
  virtual Result<model::LdapDeployConfig> GetDeployConfig(const Context& ctx) = 0;

  // The state flags, false when absent; "CODE_DIRECTORY_DB" when unreadable.
  virtual Result<bool> IsRegistered() = 0;
  virtual Result<bool> IsActivated() = 0;
  virtual Result<bool> IsConfigured() = 0;
  // Nothing when activated; "CODE_DIRECTORY_U_LDAP_DEACTIVATED" "directory
  // not activated" when not; "CODE_DIRECTORY_DB" when the flag is unreadable.
  virtual Status CheckActivated() = 0;
  virtual bool IsInstalled() = 0;

  // The in-memory records, for the operations that write the settings.
  virtual void SetCachedConfigBase(model::LdapBaseConfig base) = 0;
  virtual void ClearCachedConfigBase() = 0;
  virtual void SetCachedAttrMapping(model::LdapIntegrationConfig mapping) = 0;
  virtual void ClearCachedAttrMapping() = 0;

  // The cached bound connection, on which every search runs: reused while it
  // answers its ping, else dialled and bound with the stored settings (and,
  // with SSL, the stored client certificate when the dialer has none). Dials
  // run outside the cache lock; a caller that finds the slot filled by
  // another meanwhile closes its own connection and uses the stored one.
  virtual Result<BindLDAPConnPtr> GetOrCreateAuthConn(const Context& ctx) = 0;
  // The cached unbound connection, on which passwords are checked.
  virtual Result<LDAPConnPtr> getOrCreateUnAuthConn(const Context& ctx) = 0;
  // Closes and empties both slots.
  virtual void closeConns() = 0;

  // Entry fetch: the raw units, groups and users of the import scope in one
  // read, and the stored units the scope connects (none when all are).
  virtual Result<model::FetchEntriesResp> FetchEntries(const Context& ctx,
                                                       const model::FetchEntriesReq& req) = 0;
  virtual Result<std::vector<model::AdOu>> ListAdConnectOus(
      const Context& ctx, bool connect_all, const std::vector<std::string>& ou_ids) = 0;

  // Delegated log-in: the one entry whose mail is `email`, with the password
  // checked by a bind as that entry when `check_password` is set.
  virtual Result<model::LdapUser> DelegateAuth(const Context& ctx, const std::string& email,
                                               const std::string& password,
                                               bool check_password) = 0;
  virtual Result<model::LDAPEntry> GetUserByEmail(const Context& ctx, const std::string& email) = 0;

  // The settings test: the sample user as the mapping under test reads it,
  // or the message of the query that failed.
  virtual Result<model::CheckIntegrationConfigResp> CheckIntegrationConfig(
      const Context& ctx, model::CheckIntegrationConfig input) = 0;

  // Lifecycle.
  virtual Status LdapSetup(const Context& ctx, model::RegistrationParams params) = 0;
  virtual Status LdapBaseUpdate(const Context& ctx, model::RegistrationParams params) = 0;
  // "activate" activates; any other action deactivates.
  virtual Status LdapUpdateStatus(const Context& ctx, const std::string& action) = 0;
  // The removed connection settings as stored; nothing when none was registered.
  virtual Result<std::optional<model::LdapBaseConfig>> LdapRemove(const Context& ctx,
                                                                  bool skip_check_activated) = 0;
  virtual Status DraftRemoveLdap(const Context& ctx) = 0;
  virtual Status InitLdapByType(const Context& ctx, const std::string& kind) = 0;
  virtual Status PublishServiceStatusEvent() = 0;

  // Attribute mapping and import scope. `TransferIntegrationConfig` answers
  // the mapping in use changed by the form, without storing it.
  virtual Result<model::LdapIntegrationConfig> TransferIntegrationConfig(
      const Context& ctx, const model::UpdateLdapIntegrationConfig& form) = 0;
  virtual Status UpdateLdapIntegrationConfig(const Context& ctx,
                                             model::LdapIntegrationConfig mapping) = 0;
  virtual Result<std::vector<model::AttributeSchema>> GetLdapAttrMapping(const Context& ctx) = 0;
  virtual Status UpdateLdapAttrMapping(const Context& ctx,
                                       const std::vector<model::AttributeSchema>& items) = 0;
  virtual Status UpdateAdConnectOus(const Context& ctx, bool all,
                                    const std::vector<std::string>& ou_ids) = 0;
  virtual Status UpdateAdImportScope(const Context& ctx, bool all,
                                     const std::vector<std::string>& ou_ids,
                                     const std::vector<std::string>& group_ids,
                                     const std::vector<std::string>& user_ids) = 0;
  virtual Result<model::ImportScopeResp> GetAdImportScope(const Context& ctx) = 0;
  virtual Status RemoveGroupFromImportScope(const Context& ctx,
                                            const std::vector<std::string>& group_ids) = 0;
};

// The collaborators of the directory service, in the order the wiring builds
// them. Tests leave out what the operations under test do not reach.
struct DirectoryServiceDeps {
  std::shared_ptr<cfgs::LocalConfigs> configs;
  log::LoggerPtr logger;
  std::shared_ptr<Dialer> ldap_dialer;
  std::shared_ptr<closer::EventBus> event_bus;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<dao::ImportRuleDao> import_rule_dao;
  std::shared_ptr<DirectoryEntryService> entry_service;
  std::shared_ptr<dao::AdOuDao> ad_ou_dao;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<env::EnvManager> env_manager;
  std::shared_ptr<EntraService> entra_service;
  // GetEntraConfigChecker(options.entra) when empty.
  EntraConfigChecker entra_config_checker;
};

std::unique_ptr<DirectoryService> NewDirectoryService(DirectoryServiceDeps deps,
                                                      DirectoryServiceOptions options);

}  // namespace tavix::directory
