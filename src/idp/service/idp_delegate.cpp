// LDAP delegated log-in: the password checked by a bind to the directory,
// the user's account found, activated or created on the user platform.
#include "idp/service/idp_service_impl.h"

namespace tavix::idp {

Result<models::LdapDelegateLoginResp> IdpServiceImpl::DelegateAuthorizeLogin(
    const Context&, const models::LdapDelegateReq&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::idp
