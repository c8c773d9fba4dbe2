// The identity-provider service: the console's single SAML identity-provider
// configuration and what hangs off it: sign-on, delegated log-in against the
// directory and the SCIM 2.0 endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/apitypes/directory.h"
#include "data/apitypes/idp.h"
#include "data/apitypes/scim.h"
#include "data/dao/consumed_assertion_dao.h"
#include "data/dao/idp_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/directory/forms.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "lib/clock/clock.h"
#include "lib/closer/event_bus.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {
class ImportService;  // the import engine's service (importer/)
}  // namespace tavix::importer

namespace tavix::idp {

// Every operation that can fail answers its failure as the error of its
// result; a coded error keeps its code up to the HTTP front. Failures meant
// for a SCIM client carry a SCIM error (scim::AsScimError finds it).
class IdpService {
 public:
  virtual ~IdpService() = default;

  // --- Configuration ---

  // Creates (or re-creates) the single SAML identity provider from the
  // uploaded document: SAML metadata, or a PEM certificate when the form
  // carries both an issuer id and an SSO address. Answers the row's unique
  // id. An unusable document fails with
  // "CODE_DIRECTORY_IDP_SAML_INVALID_METADATA".
  virtual Result<std::string> AddSamlIdp(const Context& ctx, std::string_view actor_id,
                                         model::AddIdpParams params, std::string_view document) = 0;
  // Whether the console's WAN address is public and, for a given domain,
  // whether that domain leads back to this console.
  virtual Result<models::IDPConfigCheck> CheckConsoleIdpConfigs(
      const Context& ctx, const std::optional<std::string>& domain) = 0;
  // Removes the identity provider and everything provisioned through it;
  // succeeds without change when there is none.
  virtual Status DelSamlIdp(const Context& ctx) = 0;
  // LDAP delegated log-in (cloud-side user service only).
  virtual Result<models::LdapDelegateLoginResp> DelegateAuthorizeLogin(
      const Context& ctx, const models::LdapDelegateReq& req) = 0;
  // Deletes the SCIM user row of a user-platform user, when there is one.
  virtual Status DeleteDirectoryUser(const Context& ctx, std::string_view user_id) = 0;
  // The other end of the domain check: succeeds for a ping id this process
  // issued.
  virtual Status EndpointPing(const Context& ctx, std::string_view ping_id) = 0;
  virtual Result<models::GetIDPsResp> GetIdpAndOrgInfo(const Context& ctx) = 0;
  // Nothing when no identity provider is configured.
  virtual Result<std::optional<models::IdpDetail>> GetIdpDetail(const Context& ctx) = 0;
  virtual Result<models::IdpInitData> GetIdpInit(const Context& ctx) = 0;
  // The sign-on address of the administrator's configuration test.
  virtual Result<std::string> GetIdpSsoTestURL(const Context& ctx) = 0;
  // The service-provider-initiated sign-on address.
  virtual Result<std::string> GetIdpSsoURL(const Context& ctx) = 0;
  // Always exactly one entry: the SAML identity provider, or delegated log-in.
  virtual Result<std::vector<models::IDPConfig>> GetIdps(const Context& ctx) = 0;
  // The organisation proxy domain and whether its host answered the ping.
  virtual Result<std::pair<std::string, bool>> GetOrgProxyDomainAndPingStatus(
      const Context& ctx) = 0;
  virtual Result<std::vector<models::ScimGroup>> GetScimGroups(const Context& ctx) = 0;
  virtual Result<std::vector<models::ScimUser>> GetScimUsers(const Context& ctx) = 0;
  // Replaces any identity provider with the default one of a cloud directory
  // kind, served at the organisation's proxy domain.
  virtual Status InitIdpByType(const Context& ctx, std::string_view kind,
                               std::string_view org_id) = 0;
  // The assertion consumer: the address the browser is sent to (the login
  // portal with a login link or an error code), or empty for a successful
  // configuration test.
  virtual Result<std::string> SamlSignOn(const Context& ctx, const model::SAMLResponse& form) = 0;

  // --- SCIM (resource types in any letter case: "Users", "groups") ---

  virtual Result<models::ResourceResponse> ScimCreate(
      const Context& ctx, std::string_view resource_type,
      const models::ResourceAttributes& attributes) = 0;
  virtual Status ScimDelete(const Context& ctx, std::string_view resource_type,
                            std::string_view id) = 0;
  virtual Result<models::ResourceResponse> ScimGetByID(const Context& ctx,
                                                       std::string_view resource_type,
                                                       std::string_view id) = 0;
  virtual models::ServiceProviderConfig ScimGetServiceProviderConfig() = 0;
  virtual models::SearchResponse ScimGetServiceResourceTypes() = 0;
  virtual Result<models::ResourceResponse> ScimPatch(const Context& ctx,
                                                     std::string_view resource_type,
                                                     std::string_view id,
                                                     const models::Patch& patch) = 0;
  virtual Result<models::ResourceResponse> ScimReplace(
      const Context& ctx, std::string_view resource_type, std::string_view id,
      const models::ResourceAttributes& attributes) = 0;
  // `count` and `start_index` as the query gave them (100 and 0 when absent).
  virtual Result<models::SearchResponse> ScimSearchViaGet(const Context& ctx,
                                                          std::string_view resource_type,
                                                          const std::optional<std::string>& filter,
                                                          int64_t count, int64_t start_index) = 0;

  // Stores the console certificate id bound to the identity provider's domain.
  virtual Status UpdateIdPSSLCertID(const Context& ctx, std::string_view cert_id) = 0;
  // Changes the identity provider of the form's unique id; the document, when
  // given, replaces its metadata.
  virtual Status UpdateSamlIdp(const Context& ctx, std::string_view actor_id,
                               const model::AddIdpParams& params,
                               std::optional<std::string_view> document) = 0;
  // The bearer-token check of every SCIM request, given the "Authorization"
  // header's value.
  virtual Status VerifyScimKey(const Context& ctx, std::string_view authorization) = 0;
};

struct IdpServiceDeps {
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<props::AppProps> props;
  log::LoggerPtr logger;
  std::shared_ptr<dao::IdpDao> idp_dao;
  std::shared_ptr<dao::ScimGroupDao> scim_group_dao;
  std::shared_ptr<dao::ScimUserDao> scim_user_dao;
  std::shared_ptr<dao::ScimGroupMemberDao> scim_group_member_dao;
  // The consumed assertions across restarts; in memory only when null.
  std::shared_ptr<dao::ConsumedAssertionDao> consumed_assertion_dao;
  std::shared_ptr<dao::ImportSettingsDao> import_settings_dao;
  std::shared_ptr<importer::ImportService> import_service;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<env::EnvManager> env_manager;
  std::shared_ptr<directory::DirectoryService> directory_service;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<closer::EventBus> event_bus;
  std::shared_ptr<rest::ZorvoAPI> zorvo;
  clock::ClockPtr clock;  // the system clock when null
};

// Builds the service, registers its SCIM resource handlers and starts its
// refresh loop, which tells the cloud-side user service 10 s after start and
// then every 600 s (while that environment is on) that the identity-provider
// settings may have changed. Destroying the service stops the loop and waits
// for it.
std::unique_ptr<IdpService> NewIdpService(IdpServiceDeps deps);

}  // namespace tavix::idp
