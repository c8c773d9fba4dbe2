// Delegated log-in: the directory user of an e-mail address, with the
// password checked by a bind as that user.
#include "directory/directory_service_impl.h"

namespace tavix::directory {

Result<model::LdapUser> directoryService::DelegateAuth(const Context&, const std::string&,
                                                       const std::string&, bool) {
  return Fail(NotImplemented());
}

Result<model::LDAPEntry> directoryService::GetUserByEmail(const Context&, const std::string&) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
