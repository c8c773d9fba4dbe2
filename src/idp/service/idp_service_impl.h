// The one implementation of the identity-provider service. Internal to
// idp/service: its operations live in one file per concern (the reads and the
// refresh loop in idp_service.cpp, the configuration in idp_config.cpp,
// sign-on in idp_sign_on.cpp, delegated log-in in idp_delegate.cpp, the SCIM
// facade in idp_scim.cpp).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/directory/users.h"
#include "data/platform/profile_master.h"
#include "frame/helper/background_loop.h"
#include "idp/saml/identity.h"
#include "idp/saml/replay_store.h"
#include "idp/scim/resource_handle.h"
#include "idp/service/idp_service.h"
#include "lib/http/client.h"

namespace tavix::idp {

class IdpServiceImpl final : public IdpService {
 public:
  // Fills the SCIM handler table; the refresh loop starts with Start().
  explicit IdpServiceImpl(IdpServiceDeps deps);
  void Start();

  // --- IdpService: reads (idp_service.cpp) ---
  Status DeleteDirectoryUser(const Context& ctx, std::string_view user_id) override;
  Result<models::GetIDPsResp> GetIdpAndOrgInfo(const Context& ctx) override;
  Result<std::optional<models::IdpDetail>> GetIdpDetail(const Context& ctx) override;
  Result<models::IdpInitData> GetIdpInit(const Context& ctx) override;
  Result<std::vector<models::IDPConfig>> GetIdps(const Context& ctx) override;
  Result<std::pair<std::string, bool>> GetOrgProxyDomainAndPingStatus(const Context& ctx) override;

  // --- IdpService: configuration (idp_config.cpp) ---
  Result<std::string> AddSamlIdp(const Context& ctx, std::string_view actor_id,
                                 model::AddIdpParams params, std::string_view document) override;
  Result<models::IDPConfigCheck> CheckConsoleIdpConfigs(
      const Context& ctx, const std::optional<std::string>& domain) override;
  Status DelSamlIdp(const Context& ctx) override;
  Status EndpointPing(const Context& ctx, std::string_view ping_id) override;
  Status InitIdpByType(const Context& ctx, std::string_view kind, std::string_view org_id) override;
  Status UpdateIdPSSLCertID(const Context& ctx, std::string_view cert_id) override;
  Status UpdateSamlIdp(const Context& ctx, std::string_view actor_id,
                       const model::AddIdpParams& params,
                       std::optional<std::string_view> document) override;

  // --- IdpService: sign-on (idp_sign_on.cpp) and delegated log-in (idp_delegate.cpp) ---
  Result<std::string> GetIdpSsoTestURL(const Context& ctx) override;
  Result<std::string> GetIdpSsoURL(const Context& ctx) override;
  Result<std::string> SamlSignOn(const Context& ctx, const model::SAMLResponse& form) override;
  Result<models::LdapDelegateLoginResp> DelegateAuthorizeLogin(
      const Context& ctx, const models::LdapDelegateReq& req) override;

  // --- IdpService: SCIM (idp_scim.cpp) ---
  Result<std::vector<models::ScimGroup>> GetScimGroups(const Context& ctx) override;
  Result<std::vector<models::ScimUser>> GetScimUsers(const Context& ctx) override;
  Result<models::ResourceResponse> ScimCreate(
      const Context& ctx, std::string_view resource_type,
      const models::ResourceAttributes& attributes) override;
  Status ScimDelete(const Context& ctx, std::string_view resource_type,
                    std::string_view id) override;
  Result<models::ResourceResponse> ScimGetByID(const Context& ctx, std::string_view resource_type,
                                               std::string_view id) override;
  models::ServiceProviderConfig ScimGetServiceProviderConfig() override;
  models::SearchResponse ScimGetServiceResourceTypes() override;
  Result<models::ResourceResponse> ScimPatch(const Context& ctx, std::string_view resource_type,
                                             std::string_view id,
                                             const models::Patch& patch) override;
  Result<models::ResourceResponse> ScimReplace(
      const Context& ctx, std::string_view resource_type, std::string_view id,
      const models::ResourceAttributes& attributes) override;
  Result<models::SearchResponse> ScimSearchViaGet(const Context& ctx,
                                                  std::string_view resource_type,
                                                  const std::optional<std::string>& filter,
                                                  int64_t count, int64_t start_index) override;
  Status VerifyScimKey(const Context& ctx, std::string_view authorization) override;

  // --- Outside the contract ---

  // Gives a user account the console's Wi-Fi and VPN resources when the
  // identity provider asks for it (local user platform only).
  Status AutoAssignResource(const Context& ctx, std::string_view user_id);
  // The SCIM bookkeeping: the row's last-sync time after a search; that, the
  // first-use reports and "idp.scim.last_used_at" after a write.
  Status UpdateIdpLastSyncTime(const Context& ctx);
  Status UpdateIdpLastSyncAt(const Context& ctx);
  Status UpdateIdpLastSyncAndUsedTime(const Context& ctx);
  // Whether a row carries this SCIM token hash (64 lower-case hex digits) and
  // is enabled.
  Status ExistAPIKeyByHash(const Context& ctx, std::string_view hash);
  // Reports the SCIM user count to the cloud-side user service while the
  // first sync is not done; never fails.
  void UpdateImportStats();
  Result<bool> CheckVqsEnabled();

 private:
  gateway::StrategyProxy& Proxy() { return d_.strategy_manager->Strategy(); }
  void RefreshLoop();

  // --- Configuration (idp_config.cpp, idp_domain_check.cpp) ---
  struct ValidatedMetadata {
    std::string metadata;   // the XML to store
    std::string entity_id;  // the identity provider's entityID
    std::string sso_url;    // the first single sign-on service's Location
  };
  // The uploaded document read as metadata, or as a PEM certificate made
  // into metadata when the form carries an issuer id and an SSO address.
  Result<ValidatedMetadata> ValidateSamlIdpInfo(const model::AddIdpParams& form,
                                                std::string_view document);
  Result<std::string> CertToMetadata(std::string_view document, const model::AddIdpParams& form);
  // Removes `row` and what was provisioned through it; config_mu_ held.
  Status DelSamlIdpLocked(const Context& ctx, const po::IdpPO& row);
  // Tells the cloud side, 5 s from now, that the settings changed.
  void NotifyIdpUpdatedLater(const Context& ctx);
  // The "identity.directory.manage" event for the identity provider.
  void PostManageEvent(const Context& ctx, std::string_view action);
  // Whether https://<domain> reaches this process's ping endpoint.
  Result<bool> CheckDomainIP(const Context& ctx, std::string_view domain);
  // A new ping id, recorded; empty when no random id can be made.
  std::string NewPingID();

  // --- Sign-on (idp_sign_on.cpp) and delegated log-in (idp_delegate.cpp) ---
  // The AuthnRequest address, with a new test nonce as relay state for a test.
  Result<std::string> SsoURL(const Context& ctx, bool test);
  // Checks the posted response and answers the signed-on user's id (empty
  // for a test); `detail` is set once the row is known and enabled.
  Result<std::string> SingleSignOnBySaml(const Context& ctx, const std::string& saml_response,
                                         bool test, std::optional<models::IdpDetail>& detail);
  Result<std::string> CreateSSOAccountIfNecessary(const Context& ctx, const po::IdpPO& row,
                                                  const saml::SAMLIdentity& identity);
  Result<std::string> CreateLdapAccountIfNecessary(const Context& ctx,
                                                   const model::LdapUser& ldap_user);
  // Activates a pending or deactivated account under the stored profile master.
  Status ActivateIfNeeded(const model::User& user);
  // The platform user of an e-mail address: the address as given (trimmed),
  // else the one under its e-mail key, the form SCIM and the import store.
  gateway::Maybe<model::User> UserByEmail(std::string_view email);
  // The stored profile master; asks the import engine once when none is stored.
  Result<model::ProfileMasterInfo> StoredPmInfo(const Context& ctx);
  // 32 hex digits valid for 600 s and one use; empty when the random source fails.
  std::string GenerateTestNonce();
  bool ConsumeTestNonce(std::string_view relay_state);

  // Builds the "users" and "groups" handlers into scim_handles_
  // (idp_scim.cpp).
  void RegisterScimHandlers();
  // The handler of a resource type in any letter case; a SCIM error of
  // status 501 for another type.
  Result<scim::ResourceHandle*> GetResourceHandle(std::string_view resource_type);
  // After a SCIM write: the use recorded, the sync-done signal and, unless
  // `with_stats` is false, the import statistics (idp_scim.cpp).
  void ScimWritten(const Context& ctx, bool with_stats);

  IdpServiceDeps d_;
  log::LoggerPtr log_;
  // Filled by the constructor, only read afterwards.
  std::unordered_map<std::string, std::unique_ptr<scim::ResourceHandle>> scim_handles_;

  // Serialises the writes of the configuration (add, update, removal and
  // the default provider), so that two of them never leave two live rows.
  std::mutex config_mu_;

  // The self-ping's client: no certificate checks, 10 s, a 64 KiB answer.
  http::ClientPtr ping_client_;
  // The domain-check ids this process issued, oldest first, with their
  // issue times; at most 100, each for 10 minutes.
  std::mutex ping_ids_mu_;
  std::deque<std::pair<std::string, clock::SteadyTime>> ping_ids_;  // guarded by ping_ids_mu_

  // Sign-on test nonces and their expiry times.
  std::mutex test_nonces_mu_;
  std::map<std::string, clock::SteadyTime> test_nonces_;  // guarded by test_nonces_mu_
  // The assertions already consumed, on the service's clock.
  saml::ReplayStore replay_store_;

  helper::BackgroundLoop loop_;  // last: stopped before the members it uses go
};

}  // namespace tavix::idp
