// The one implementation of the identity-provider service. Internal to
// idp/service: its operations live in one file per concern (the reads and the
// refresh loop in idp_service.cpp, the configuration in idp_config.cpp,
// sign-on in idp_sign_on.cpp, delegated log-in in idp_delegate.cpp, the SCIM
// facade in idp_scim.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/helper/background_loop.h"
#include "idp/scim/resource_handle.h"
#include "idp/service/idp_service.h"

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

  // The domain-check ids this process issued, with their issue times.
  std::mutex ping_ids_mu_;
  std::map<std::string, clock::SteadyTime> ping_ids_;  // guarded by ping_ids_mu_

  // Sign-on test nonces and their expiry times.
  std::mutex test_nonces_mu_;
  std::map<std::string, clock::SteadyTime> test_nonces_;  // guarded by test_nonces_mu_

  helper::BackgroundLoop loop_;  // last: stopped before the members it uses go
};

}  // namespace tavix::idp
