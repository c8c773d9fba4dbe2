/*
 * Connects the API's operation slots to controller methods. initRoutes goes through the
 * controllers it was given and calls one binding function for each, which assigns handlers built
 * by Bind to the slots of the api object. Each handler holds a shared pointer to its controller,
 * so the controllers outlive the Controller struct as long as their slots stay set. A slot that
 * isn't assigned here keeps whatever the api object had in it.
 */
#include "http/controller/routes.h"

#include <memory>
#include <utility>

#include "api/group_members.h"
#include "http/controller/scim_failed_responder.h"

namespace tavix::controller {
namespace {

// A controller method bound to its controller, in its operation's handler
// function: the method's responder is the slot's answer.
template <typename HandlerFunc, typename C, typename P>
HandlerFunc Bind(const std::shared_ptr<C>& controller, api::ResponderPtr (C::*method)(P)) {
  // The caller names only HandlerFunc; C and P are deduced from the method pointer, so the lambda
  // takes exactly the method's parameter type. The shared pointer is captured by value and keeps
  // the controller alive for as long as the slot holds the handler. It is dereferenced without a
  // check, which is why initRoutes skips null controllers.
  return HandlerFunc([controller, method](P params) -> Result<api::ResponderPtr> {
    // The responder converts to a successful Result, so a failure the method wants to report has
    // to be in the responder itself or be thrown; nothing is caught here.
    return ((*controller).*method)(std::move(params));
  });
}

// The slot's prefix follows the operation's namespace, not the controller: the LDAP and AD
// operations and one system operation all end at AgentController.
void BindAgent(api::TavixDirectoryAPI& a, const std::shared_ptr<AgentController>& c) {
  namespace ldap = api::ldap;
  namespace ad = api::ad;
  using C = AgentController;
  a.LdapAdminSearchLdapGroupHandler =
      Bind<ldap::AdminSearchLdapGroupHandlerFunc>(c, &C::AdminSearchLdapGroup);
  a.LdapAdminSearchLdapUserHandler =
      Bind<ldap::AdminSearchLdapUserHandlerFunc>(c, &C::AdminSearchLdapUser);
  a.LdapCheckLdapIntegrationConfigHandler =
      Bind<ldap::CheckLdapIntegrationConfigHandlerFunc>(c, &C::CheckLdapIntegrationConfig);
  // The system's deactivation enters through SystemRemoveLdap, while LdapRemoveLdapHandler below
  // enters through RemoveLdap, so a change to the removal has to consider both methods.
  a.SystemDeactivateBySystemHandler =
      Bind<api::system::DeactivateBySystemHandlerFunc>(c, &C::SystemRemoveLdap);
  a.LdapGetLdapAttributeMappingConfigHandler =
      Bind<ldap::GetLdapAttributeMappingConfigHandlerFunc>(c, &C::GetLdapAttributeMappingConfig);
  a.LdapGetLdapBaseConfigHandler =
      Bind<ldap::GetLdapBaseConfigHandlerFunc>(c, &C::GetLdapBaseConfig);
  a.LdapGetLdapImportScopeHandler =
      Bind<ldap::GetLdapImportScopeHandlerFunc>(c, &C::GetLdapImportScope);
  a.LdapGetLdapIntegrationConfigHandler =
      Bind<ldap::GetLdapIntegrationConfigHandlerFunc>(c, &C::GetLdapIntegrationConfig);
  a.LdapLdapDelegateHandler = Bind<ldap::LdapDelegateHandlerFunc>(c, &C::DelegateAuthorize);
  a.LdapLdapImportNowHandler = Bind<ldap::LdapImportNowHandlerFunc>(c, &C::ImportNow);
  a.LdapLdapSetupHandler = Bind<ldap::LdapSetupHandlerFunc>(c, &C::SetupLdap);
  a.AdListAdConnectOuHandler = Bind<ad::ListAdConnectOuHandlerFunc>(c, &C::ListAdConnectOu);
  a.AdListAdOuHandler = Bind<ad::ListAdOuHandlerFunc>(c, &C::ListAdOus);
  a.LdapListLdapImportRulesHandler =
      Bind<ldap::ListLdapImportRulesHandlerFunc>(c, &C::ListLdapImportRules);
  a.LdapRemoveLdapHandler = Bind<ldap::RemoveLdapHandlerFunc>(c, &C::RemoveLdap);
  a.AdSaveAdConnectOuHandler = Bind<ad::SaveAdConnectOuHandlerFunc>(c, &C::SaveAdConnectOu);
  a.LdapSaveLdapImportRulesHandler =
      Bind<ldap::SaveLdapImportRulesHandlerFunc>(c, &C::SaveLdapImportRules);
  a.LdapSaveLdapImportScopeHandler =
      Bind<ldap::SaveLdapImportScopeHandlerFunc>(c, &C::SaveLdapImportScope);
  a.AdSearchAdOuHandler = Bind<ad::SearchAdOuHandlerFunc>(c, &C::ListAdOusByPage);
  a.LdapSearchLdapUserHandler = Bind<ldap::SearchLdapUserHandlerFunc>(c, &C::SearchLdapUser);
  a.LdapUpdateLdapAttributeMappingConfigHandler =
      Bind<ldap::UpdateLdapAttributeMappingConfigHandlerFunc>(c,
                                                              &C::UpdateLdapAttributeMappingConfig);
  a.LdapUpdateLdapBaseConfigHandler =
      Bind<ldap::UpdateLdapBaseConfigHandlerFunc>(c, &C::UpdateLdapBase);
  a.LdapUpdateLdapIntegrationConfigHandler =
      Bind<ldap::UpdateLdapIntegrationConfigHandlerFunc>(c, &C::UpdateLdapIntegrationConfig);
  a.LdapUpdateLdapStatusHandler = Bind<ldap::UpdateLdapStatusHandlerFunc>(c, &C::UpdateLdapStatus);
}

// Two groups of slots meet here: the import operations, and the two cloud directory ones, which
// the API keeps under its ldap namespace.
void BindImport(api::TavixDirectoryAPI& a, const std::shared_ptr<ImportController>& c) {
  namespace imp = api::import_operations;
  namespace ldap = api::ldap;
  using C = ImportController;
  a.LdapGetCloudDirectoryBaseConfigHandler =
      Bind<ldap::GetCloudDirectoryBaseConfigHandlerFunc>(c, &C::GetCloudDirectoryBaseConfig);
  a.ImportOperationsGetImportProvisionSettingsHandler =
      Bind<imp::GetImportProvisionSettingsHandlerFunc>(c, &C::GetProvisionSettings);
  a.ImportOperationsGetProfileMasterInfoHandler =
      Bind<imp::GetProfileMasterInfoHandlerFunc>(c, &C::GetPmInfo);
  a.ImportOperationsGetSafeguardHandler = Bind<imp::GetSafeguardHandlerFunc>(c, &C::GetSafeguard);
  a.ImportOperationsImportAuthorizeHandler =
      Bind<imp::ImportAuthorizeHandlerFunc>(c, &C::OpenImportAuthorize);
  a.ImportOperationsImportBindUserHandler =
      Bind<imp::ImportBindUserHandlerFunc>(c, &C::ImportBindUser);
  a.ImportOperationsImportClearUmConfirmHandler =
      Bind<imp::ImportClearUmConfirmHandlerFunc>(c, &C::ClearUmConfirmImportUser);
  a.ImportOperationsImportConfirmHandler =
      Bind<imp::ImportConfirmHandlerFunc>(c, &C::ImportConfirm);
  a.ImportOperationsImportFetchHandler = Bind<imp::ImportFetchHandlerFunc>(c, &C::ImportFetch);
  a.ImportOperationsImportFetchSingleUserHandler =
      Bind<imp::ImportFetchSingleUserHandlerFunc>(c, &C::ImportFetchSingleUser);
  a.ImportOperationsImportLogsHandler = Bind<imp::ImportLogsHandlerFunc>(c, &C::ImportLogs);
  a.ImportOperationsImportProgressHandler =
      Bind<imp::ImportProgressHandlerFunc>(c, &C::ImportProgress);
  a.ImportOperationsImportRecordsHandler =
      Bind<imp::ImportRecordsHandlerFunc>(c, &C::ImportRecords);
  a.ImportOperationsImportResultHandler =
      Bind<imp::ImportResultHandlerFunc>(c, &C::GetImportResult);
  a.ImportOperationsImportUndoIgnoreHandler =
      Bind<imp::ImportUndoIgnoreHandlerFunc>(c, &C::ImportUndoIgnore);
  a.ImportOperationsImportUserListHandler =
      Bind<imp::ImportUserListHandlerFunc>(c, &C::ImportUserList);
  a.LdapRemoveCloudDirectoryHandler =
      Bind<ldap::RemoveCloudDirectoryHandlerFunc>(c, &C::RemoveCloudDirectoryBaseConfig);
  a.ImportOperationsSaveImportProvisionSettingsHandler =
      Bind<imp::SaveImportProvisionSettingsHandlerFunc>(c, &C::SaveProvisionSettings);
  a.ImportOperationsSaveSafeguardHandler =
      Bind<imp::SaveSafeguardHandlerFunc>(c, &C::SaveSafeguard);
  // Assigned in every set-up that has an ImportController; TestEnabled has no say over this route.
  a.ImportOperationsTestAutoImportHandler =
      Bind<imp::TestAutoImportHandlerFunc>(c, &C::TestAutoImport);
}

// Binds the operations only; SystemController's VqsRequestSetEnv and ShadowModeCheck wrap a
// following handler and have no slot of their own.
void BindSystem(api::TavixDirectoryAPI& a, const std::shared_ptr<SystemController>& c) {
  namespace sys = api::system;
  using C = SystemController;
  a.SystemGetSystemMetricsHandler = Bind<sys::GetSystemMetricsHandlerFunc>(c, &C::Metrics);
  a.SystemGetSystemStatusHandler = Bind<sys::GetSystemStatusHandlerFunc>(c, &C::GetSystemStatus);
  a.SystemInitDirectoryHandler = Bind<sys::InitDirectoryHandlerFunc>(c, &C::InitDirectory);
  a.SystemIpcGetLocalConfigHandler = Bind<sys::IpcGetLocalConfigHandlerFunc>(c, &C::GetLocalConfig);
  a.SystemOrgDeleteHandler = Bind<sys::OrgDeleteHandlerFunc>(c, &C::OrgDelete);
  a.ZorvoSupportDumpHandler = Bind<api::zorvo::SupportDumpHandlerFunc>(c, &C::DumpSupportFiles);
  a.SystemSystemBackupHandler = Bind<sys::SystemBackupHandlerFunc>(c, &C::Backup);
  a.SystemSystemRestoreHandler = Bind<sys::SystemRestoreHandlerFunc>(c, &C::Restore);
}

// Covers sign-on, SCIM and the deletion of a directory user. Most SCIM slots need more than a
// handler: their error writer is set at the end, by operation id.
void BindIdp(api::TavixDirectoryAPI& a, const std::shared_ptr<IdpController>& c) {
  namespace idp = api::idp;
  namespace scim = api::scim;
  using C = IdpController;
  a.IdpAddIdpHandler = Bind<idp::AddIdpHandlerFunc>(c, &C::AddIdp);
  a.IdpCheckConsoleIdpHandler = Bind<idp::CheckConsoleIdpHandlerFunc>(c, &C::CheckConsoleIdp);
  a.ScimCreateHandler = Bind<scim::CreateHandlerFunc>(c, &C::ScimCreate);
  a.ScimDeleteHandler = Bind<scim::DeleteHandlerFunc>(c, &C::ScimDelete);
  a.UserDeleteDirectoryUserHandler =
      Bind<api::user::DeleteDirectoryUserHandlerFunc>(c, &C::DeleteDirectoryUser);
  a.IdpDelSamlIdpHandler = Bind<idp::DelSamlIdpHandlerFunc>(c, &C::DelSamlIdp);
  a.IdpEndpointPingHandler = Bind<idp::EndpointPingHandlerFunc>(c, &C::EndpointPing);
  a.ScimGetByIDHandler = Bind<scim::GetByIDHandlerFunc>(c, &C::ScimGetByID);
  a.IdpGetIdpDetailHandler = Bind<idp::GetIdpDetailHandlerFunc>(c, &C::GetIdpDetail);
  a.IdpGetIdpInitHandler = Bind<idp::GetIdpInitHandlerFunc>(c, &C::GetIdpInit);
  // The names cross over: the GetIdpList slot is answered by GetIdps, and the GetIdps slot on the
  // next line by GetIdpAndOrgInfo. Matching them by name alone would put the list's method on the
  // wrong route.
  a.IdpGetIdpListHandler = Bind<idp::GetIdpListHandlerFunc>(c, &C::GetIdps);
  a.IdpGetIdpsHandler = Bind<idp::GetIdpsHandlerFunc>(c, &C::GetIdpAndOrgInfo);
  a.IdpGetIdpSsoTestURLHandler = Bind<idp::GetIdpSsoTestURLHandlerFunc>(c, &C::GetTestIdpSsoURL);
  a.IdpGetIdpSsoURLHandler = Bind<idp::GetIdpSsoURLHandlerFunc>(c, &C::GetIdpSsoURL);
  // This slot and GetScimUsers below are not among the ids given ScimErrorWriter further down, so
  // errors before their handlers run keep the api object's usual form.
  a.ScimGetScimGroupsHandler = Bind<scim::GetScimGroupsHandlerFunc>(c, &C::GetScimGroups);
  a.ScimGetScimUsersHandler = Bind<scim::GetScimUsersHandlerFunc>(c, &C::GetScimUsers);
  a.ScimGetServiceProviderConfigHandler =
      Bind<scim::GetServiceProviderConfigHandlerFunc>(c, &C::GetServiceProviderConfig);
  a.IdpGetUserCertificatesHandler =
      Bind<idp::GetUserCertificatesHandlerFunc>(c, &C::GetUserCertificates);
  a.IdpLdapDelegateLoginHandler =
      Bind<idp::LdapDelegateLoginHandlerFunc>(c, &C::DelegateAuthorizeLogin);
  a.ScimPatchHandler = Bind<scim::PatchHandlerFunc>(c, &C::ScimPatch);
  a.ScimReplaceHandler = Bind<scim::ReplaceHandlerFunc>(c, &C::ScimReplace);
  a.IdpSamlSignOnHandler = Bind<idp::SamlSignOnHandlerFunc>(c, &C::SamlSignOn);
  a.ScimSearchViaGetHandler = Bind<scim::SearchViaGetHandlerFunc>(c, &C::ScimSearchViaGet);
  a.IdpUpdateIdpHandler = Bind<idp::UpdateIdpHandlerFunc>(c, &C::UpdateIdp);
  // A SCIM client reads SCIM errors only, also for what fails before a
  // handler runs.
  for (const char* id : {"getServiceProviderConfig", "searchViaGet", "create", "getById", "replace",
                         "patch", "delete"}) {
    // The ids are plain strings in the API description's spelling, such as "getById" for the slot
    // ScimGetByIDHandler, so a renamed operation has to be followed here by hand; the compiler
    // can't tell.
    a.SetServeErrorFor(id, ScimErrorWriter);
  }
}

void BindTest(api::TavixDirectoryAPI& a, const std::shared_ptr<TestController>& c) {
  namespace t = api::test;
  using C = TestController;
  // Bound before the check below, so the health route answers with test mode off too.
  a.TestActuatorHealthHandler = Bind<t::ActuatorHealthHandlerFunc>(c, &C::ActuatorHealth);
  // The setting routes and the reset keep their 501 outside test set-ups.
  if (!c->TestEnabled()) return;
  // TestEnabled is asked once, while the routes are bound: turning test mode on later doesn't add
  // these three handlers until initRoutes runs again, and turning it off doesn't remove them.
  a.TestDeleteOrgHandler = Bind<t::DeleteOrgHandlerFunc>(c, &C::DeleteOrg);
  a.TestGetConfigHandler = Bind<t::GetConfigHandlerFunc>(c, &C::GetConfig);
  a.TestSetConfigHandler = Bind<t::SetConfigHandlerFunc>(c, &C::SetConfig);
}

}  // namespace

// No slot is assigned by two of the binding functions, so the order of these calls doesn't matter.
void initRoutes(api::TavixDirectoryAPI& api, const Controller& c) {
  // A null controller is skipped and its slots stay as they were, which lets a caller serve only
  // some of the operations.
  if (c.Agent) BindAgent(api, c.Agent);
  if (c.Import) BindImport(api, c.Import);
  if (c.System) BindSystem(api, c.System);
  if (c.Idp) BindIdp(api, c.Idp);
  if (c.Test) BindTest(api, c.Test);
}

}  // namespace tavix::controller
