// The handlers of the identity provider: its configuration, sign-on, the
// directory's delegated log-in for the cloud, the SCIM endpoint and the
// console's user certificates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/group_members.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/metadata/action_record.h"
#include "frame/props/app_props.h"
#include "gateway/rest/network_api.h"
#include "gateway/rest/zorvo_api.h"
#include "http/controller/login_guard.h"
#include "http/guard/limits.h"
#include "idp/service/idp_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

// What the identity-provider handlers need beside the services.
struct IdpControllerOptions {
  // "idp.org_cloud_proxy.enable" and "path.static"; the process's properties
  // (props::Global()) when null.
  std::shared_ptr<props::AppProps> props;
  // The network application (direct connect after an identity provider is
  // added); without it that step is skipped with a warning.
  std::shared_ptr<rest::NetworkAPI> network;
  // The block after failed SCIM token checks (5 in 5 minutes, 15 minutes);
  // without it no address is ever blocked.
  std::shared_ptr<guard::IPFailureGuard> scim_auth;
  // The block after refused delegated log-ins, shared with the directory's
  // own delegated log-in.
  std::shared_ptr<guard::IPFailureGuard> delegated_login;
  // The peers believed about "X-Forwarded-For" (guard::TrustedProxies).
  std::vector<std::string> trusted_proxies{"127.0.0.1"};
};

class IdpController {
 public:
  // `zorvo` is the process's console core client (device information and
  // user certificates).
  IdpController(log::LoggerPtr log, std::shared_ptr<idp::IdpService> idp_service,
                std::shared_ptr<cfgs::LocalConfigs> local_configs,
                std::shared_ptr<env::EnvManager> env_manager, std::shared_ptr<rest::ZorvoAPI> zorvo,
                IdpControllerOptions options = {});

  api::ResponderPtr GetIdpInit(api::idp::GetIdpInitParams params);
  api::ResponderPtr AddIdp(api::idp::AddIdpParams params);
  api::ResponderPtr GetIdpDetail(api::idp::GetIdpDetailParams params);
  api::ResponderPtr UpdateIdp(api::idp::UpdateIdpParams params);
  api::ResponderPtr DelSamlIdp(api::idp::DelSamlIdpParams params);
  api::ResponderPtr CheckConsoleIdp(api::idp::CheckConsoleIdpParams params);
  api::ResponderPtr GetUserCertificates(api::idp::GetUserCertificatesParams params);
  api::ResponderPtr GetIdpSsoURL(api::idp::GetIdpSsoURLParams params);
  api::ResponderPtr GetTestIdpSsoURL(api::idp::GetIdpSsoTestURLParams params);
  api::ResponderPtr SamlSignOn(api::idp::SamlSignOnParams params);
  api::ResponderPtr DelegateAuthorizeLogin(api::idp::LdapDelegateLoginParams params);
  api::ResponderPtr GetIdps(api::idp::GetIdpListParams params);
  api::ResponderPtr GetIdpAndOrgInfo(api::idp::GetIdpsParams params);
  api::ResponderPtr EndpointPing(api::idp::EndpointPingParams params);
  api::ResponderPtr GetServiceProviderConfig(api::scim::GetServiceProviderConfigParams params);
  api::ResponderPtr ScimSearchViaGet(api::scim::SearchViaGetParams params);
  api::ResponderPtr ScimCreate(api::scim::CreateParams params);
  api::ResponderPtr ScimGetByID(api::scim::GetByIDParams params);
  api::ResponderPtr ScimReplace(api::scim::ReplaceParams params);
  api::ResponderPtr ScimPatch(api::scim::PatchParams params);
  api::ResponderPtr ScimDelete(api::scim::DeleteParams params);
  api::ResponderPtr GetScimUsers(api::scim::GetScimUsersParams params);
  api::ResponderPtr GetScimGroups(api::scim::GetScimGroupsParams params);
  api::ResponderPtr DeleteDirectoryUser(api::user::DeleteDirectoryUserParams params);

 private:
  // The SCIM token check run first by every SCIM handler: nothing when the
  // caller passes, else the SCIM error to answer at once.
  std::optional<api::ResponderPtr> scimVerifyAuth(const api::Request* request);
  // A failed SCIM operation: its SCIM error with the error's status, any
  // other failure as a SCIM 500. The search's record notes the failure.
  api::ResponderPtr ScimFailure(const Error& err, metadata::ActionRecord* record);
  // Raises "CODE_DIRECTORY_IDP_UNSUPPORT_DEVICE_TYPE" on a storage console;
  // with a record, failures are noted in it.
  void CheckDeviceType(const Context& ctx, metadata::ActionRecord* record);
  // The sign-on test's closing page under "path.static".
  std::string loadSsoSuccPage();
  std::string ClientAddress(const api::Request* request) const;

  log::LoggerPtr log_;
  std::shared_ptr<idp::IdpService> idp_service_;
  std::shared_ptr<cfgs::LocalConfigs> local_configs_;
  std::shared_ptr<env::EnvManager> env_manager_;
  std::shared_ptr<rest::ZorvoAPI> zorvo_;
  IdpControllerOptions options_;
  LoginGuard login_guard_;
};

}  // namespace tavix::controller
