#include "directory/ldap_user_sync.h"

#include <utility>

#include "directory/codes.h"

namespace tavix::directory {
namespace {

class ldapSpecificUserSyncCmd : public LdapSpecificUserSyncCmd {
 public:
  explicit ldapSpecificUserSyncCmd(LdapSpecificUserSyncDeps deps) : deps_(std::move(deps)) {}

  Status Run(const Context&, const std::string&) override { return Fail(NotImplemented()); }

 private:
  LdapSpecificUserSyncDeps deps_;
};

}  // namespace

std::unique_ptr<LdapSpecificUserSyncCmd> NewLdapSpecificUserSyncCmd(LdapSpecificUserSyncDeps deps) {
  return std::make_unique<ldapSpecificUserSyncCmd>(std::move(deps));
}

}  // namespace tavix::directory
