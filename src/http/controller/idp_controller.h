// The handlers of the identity provider: its configuration, sign-on, the
// directory's delegated log-in for the cloud, the SCIM endpoint and the
// console's user certificates.
#pragma once

#include <memory>

#include "api/group_members.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "gateway/rest/zorvo_api.h"
#include "idp/service/idp_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

class IdpController {
 public:
  // `zorvo` is the process's console core client (its user certificates).
  IdpController(log::LoggerPtr log, std::shared_ptr<idp::IdpService> idp_service,
                std::shared_ptr<cfgs::LocalConfigs> local_configs,
                std::shared_ptr<env::EnvManager> env_manager,
                std::shared_ptr<rest::ZorvoAPI> zorvo);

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
  log::LoggerPtr log_;
  std::shared_ptr<idp::IdpService> idp_service_;
  std::shared_ptr<cfgs::LocalConfigs> local_configs_;
  std::shared_ptr<env::EnvManager> env_manager_;
  std::shared_ptr<rest::ZorvoAPI> zorvo_;
};

}  // namespace tavix::controller
