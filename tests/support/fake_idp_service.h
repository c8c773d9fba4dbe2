// An identity-provider service for tests of its callers: the SCIM listings
// answer the groups and users they are given (or a failure) and count the
// calls; every other operation answers "implement me".
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "idp/service/idp_service.h"

namespace tavix::idp::testing {

// Keeps canned state that a test writes straight into public members. A listing call bumps its
// counter, takes `mu`, and then the error text, when set, wins over the stored vector. Callers on
// other threads read that state under `mu`, so a test that changes it while they run has to hold
// the lock too, and must let go before calling a listing itself, since the mutex is not recursive.
// The remaining operations neither read nor change this state.
class FakeIdpService : public IdpService {
 public:
  // ----- scripted answers (guarded by mu)
  std::mutex mu;
  // Starts empty, so an unscripted listing succeeds with no groups instead of failing.
  std::vector<models::ScimGroup> scim_groups;
  std::vector<models::ScimUser> scim_users;
  // Presence decides, not the text: an optional holding an empty string still makes the listing
  // fail. Reset it to go back to answering `scim_groups`.
  std::optional<std::string> groups_error;  // set: GetScimGroups fails with it
  std::optional<std::string> users_error;   // set: GetScimUsers fails with it
  // Atomic, so a test can poll the count without taking `mu`.
  std::atomic<int> groups_calls{0};
  std::atomic<int> users_calls{0};

  Result<std::vector<models::ScimGroup>> GetScimGroups(const Context&) override {
    // Counted before the error check, so failed calls are included: one failure followed by one
    // success leaves 2.
    ++groups_calls;
    std::lock_guard l(mu);
    if (groups_error) return Fail(*groups_error);
    // The result is built from a copy before the lock guard is destroyed, so later changes to
    // `scim_groups` do not reach a caller that already has its answer.
    return scim_groups;
  }
  Result<std::vector<models::ScimUser>> GetScimUsers(const Context&) override {
    // Users have their own counter and error, so a test can let the groups listing succeed and
    // this one fail.
    ++users_calls;
    std::lock_guard l(mu);
    if (users_error) return Fail(*users_error);
    return scim_users;
  }

  // ----- the rest
  Result<std::string> AddSamlIdp(const Context&, std::string_view, model::AddIdpParams,
                                 std::string_view) override {
    return Fail(ImplementMe());
  }
  Result<models::IDPConfigCheck> CheckConsoleIdpConfigs(
      const Context&, const std::optional<std::string>&) override {
    return Fail(ImplementMe());
  }
  Status DelSamlIdp(const Context&) override { return Fail(ImplementMe()); }
  Result<models::LdapDelegateLoginResp> DelegateAuthorizeLogin(
      const Context&, const models::LdapDelegateReq&) override {
    return Fail(ImplementMe());
  }
  Status DeleteDirectoryUser(const Context&, std::string_view) override {
    return Fail(ImplementMe());
  }
  Status EndpointPing(const Context&, std::string_view) override { return Fail(ImplementMe()); }
  Result<models::GetIDPsResp> GetIdpAndOrgInfo(const Context&) override {
    return Fail(ImplementMe());
  }
  // Fails outright instead of succeeding with an empty optional, so a caller takes its error path
  // here and not its no-detail path.
  Result<std::optional<models::IdpDetail>> GetIdpDetail(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<models::IdpInitData> GetIdpInit(const Context&) override { return Fail(ImplementMe()); }
  Result<std::string> GetIdpSsoTestURL(const Context&) override { return Fail(ImplementMe()); }
  Result<std::string> GetIdpSsoURL(const Context&) override { return Fail(ImplementMe()); }
  Result<std::vector<models::IDPConfig>> GetIdps(const Context&) override {
    return Fail(ImplementMe());
  }
  Result<std::pair<std::string, bool>> GetOrgProxyDomainAndPingStatus(const Context&) override {
    return Fail(ImplementMe());
  }
  Status InitIdpByType(const Context&, std::string_view, std::string_view) override {
    return Fail(ImplementMe());
  }
  Result<std::string> SamlSignOn(const Context&, const model::SAMLResponse&) override {
    return Fail(ImplementMe());
  }
  Result<models::ResourceResponse> ScimCreate(const Context&, std::string_view,
                                              const models::ResourceAttributes&) override {
    return Fail(ImplementMe());
  }
  Status ScimDelete(const Context&, std::string_view, std::string_view) override {
    return Fail(ImplementMe());
  }
  Result<models::ResourceResponse> ScimGetByID(const Context&, std::string_view,
                                               std::string_view) override {
    return Fail(ImplementMe());
  }
  // The return type has no room for an error, so this one and the resource types below give a
  // value-initialized object instead of a failure.
  models::ServiceProviderConfig ScimGetServiceProviderConfig() override { return {}; }
  models::SearchResponse ScimGetServiceResourceTypes() override { return {}; }
  Result<models::ResourceResponse> ScimPatch(const Context&, std::string_view, std::string_view,
                                             const models::Patch&) override {
    return Fail(ImplementMe());
  }
  Result<models::ResourceResponse> ScimReplace(const Context&, std::string_view, std::string_view,
                                               const models::ResourceAttributes&) override {
    return Fail(ImplementMe());
  }
  Result<models::SearchResponse> ScimSearchViaGet(const Context&, std::string_view,
                                                  const std::optional<std::string>&, int64_t,
                                                  int64_t) override {
    return Fail(ImplementMe());
  }
  Status UpdateIdPSSLCertID(const Context&, std::string_view) override {
    return Fail(ImplementMe());
  }
  Status UpdateSamlIdp(const Context&, std::string_view, const model::AddIdpParams&,
                       std::optional<std::string_view>) override {
    return Fail(ImplementMe());
  }
  Status VerifyScimKey(const Context&, std::string_view) override { return Fail(ImplementMe()); }
};

}  // namespace tavix::idp::testing
