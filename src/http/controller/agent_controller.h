// The handlers of the directory administration: registering and removing the
// directory, its settings, mapping, import rules, units, scope and searches,
// and the two end-user operations (delegated credentials, user by e-mail).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/group_members.h"
#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entra/entra_service.h"
#include "frame/cfgs/local_configs.h"
#include "http/controller/login_guard.h"
#include "http/guard/limits.h"
#include "importer/import_service.h"

namespace tavix::controller {

class AgentController {
 public:
  AgentController(std::shared_ptr<directory::DirectoryService> directory_service,
                  std::shared_ptr<directory::DirectoryImportService> directory_import_service,
                  std::shared_ptr<importer::ImportService> import_user_service,
                  std::shared_ptr<directory::EntraService> entra_service,
                  std::shared_ptr<cfgs::LocalConfigs> local_configs,
                  std::shared_ptr<guard::IPFailureGuard> delegated_login = nullptr,
                  std::vector<std::string> trusted_proxies = {"127.0.0.1"});

  api::ResponderPtr SetupLdap(api::ldap::LdapSetupParams params);
  api::ResponderPtr UpdateLdapBase(api::ldap::UpdateLdapBaseConfigParams params);
  api::ResponderPtr RemoveLdap(api::ldap::RemoveLdapParams params);
  api::ResponderPtr SystemRemoveLdap(api::system::DeactivateBySystemParams params);
  api::ResponderPtr GetLdapBaseConfig(api::ldap::GetLdapBaseConfigParams params);
  api::ResponderPtr GetLdapAttributeMappingConfig(
      api::ldap::GetLdapAttributeMappingConfigParams params);
  api::ResponderPtr UpdateLdapAttributeMappingConfig(
      api::ldap::UpdateLdapAttributeMappingConfigParams params);
  api::ResponderPtr GetLdapIntegrationConfig(api::ldap::GetLdapIntegrationConfigParams params);
  api::ResponderPtr UpdateLdapIntegrationConfig(
      api::ldap::UpdateLdapIntegrationConfigParams params);
  api::ResponderPtr CheckLdapIntegrationConfig(api::ldap::CheckLdapIntegrationConfigParams params);
  api::ResponderPtr ListLdapImportRules(api::ldap::ListLdapImportRulesParams params);
  api::ResponderPtr SaveLdapImportRules(api::ldap::SaveLdapImportRulesParams params);
  api::ResponderPtr ImportNow(api::ldap::LdapImportNowParams params);
  api::ResponderPtr ListAdOus(api::ad::ListAdOuParams params);
  api::ResponderPtr ListAdOusByPage(api::ad::SearchAdOuParams params);
  api::ResponderPtr ListAdConnectOu(api::ad::ListAdConnectOuParams params);
  api::ResponderPtr SaveAdConnectOu(api::ad::SaveAdConnectOuParams params);
  api::ResponderPtr AdminSearchLdapGroup(api::ldap::AdminSearchLdapGroupParams params);
  api::ResponderPtr AdminSearchLdapUser(api::ldap::AdminSearchLdapUserParams params);
  api::ResponderPtr SaveLdapImportScope(api::ldap::SaveLdapImportScopeParams params);
  api::ResponderPtr GetLdapImportScope(api::ldap::GetLdapImportScopeParams params);
  api::ResponderPtr UpdateLdapStatus(api::ldap::UpdateLdapStatusParams params);
  api::ResponderPtr DelegateAuthorize(api::ldap::LdapDelegateParams params);
  api::ResponderPtr SearchLdapUser(api::ldap::SearchLdapUserParams params);

 private:
  // The connection settings and the integration settings, each failure raised.
  std::pair<model::LdapBaseConfig, model::LdapIntegrationConfig> ReadSettings(const Context& ctx);
  // The removal shared by the administrator's and the system's.
  void Remove(const Context& ctx, bool by_system);

  std::shared_ptr<directory::DirectoryService> directory_service_;
  std::shared_ptr<directory::DirectoryImportService> directory_import_service_;
  std::shared_ptr<importer::ImportService> import_user_service_;
  std::shared_ptr<directory::EntraService> entra_service_;
  std::shared_ptr<cfgs::LocalConfigs> local_configs_;  // held, not used by a handler
  // Blocks an address after repeated failed delegated log-ins (none: no block);
  // the address is the caller's as the trusted proxies report it.
  LoginGuard login_guard_;
};

}  // namespace tavix::controller
