// The identity-provider configuration: adding, changing and removing the
// single SAML identity provider, the default provider of a cloud directory,
// the domain checks, the SCIM bookkeeping and the automatic resource
// assignment.
#include "idp/service/idp_service_impl.h"

namespace tavix::idp {

Result<std::string> IdpServiceImpl::AddSamlIdp(const Context&, std::string_view,
                                               model::AddIdpParams, std::string_view) {
  return Fail(ImplementMe());
}

Result<models::IDPConfigCheck> IdpServiceImpl::CheckConsoleIdpConfigs(
    const Context&, const std::optional<std::string>&) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::DelSamlIdp(const Context&) { return Fail(ImplementMe()); }

Status IdpServiceImpl::EndpointPing(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::InitIdpByType(const Context&, std::string_view, std::string_view) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::UpdateIdPSSLCertID(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::UpdateSamlIdp(const Context&, std::string_view, const model::AddIdpParams&,
                                     std::optional<std::string_view>) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::AutoAssignResource(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::UpdateIdpLastSyncTime(const Context&) { return Fail(ImplementMe()); }

Status IdpServiceImpl::UpdateIdpLastSyncAt(const Context&) { return Fail(ImplementMe()); }

Status IdpServiceImpl::UpdateIdpLastSyncAndUsedTime(const Context&) { return Fail(ImplementMe()); }

}  // namespace tavix::idp
