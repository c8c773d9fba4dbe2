// SAML sign-on: the sign-on addresses and the assertion consumer.
#include "idp/service/idp_service_impl.h"

namespace tavix::idp {

Result<std::string> IdpServiceImpl::GetIdpSsoTestURL(const Context&) { return Fail(ImplementMe()); }

Result<std::string> IdpServiceImpl::GetIdpSsoURL(const Context&) { return Fail(ImplementMe()); }

Result<std::string> IdpServiceImpl::SamlSignOn(const Context&, const model::SAMLResponse&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::idp
