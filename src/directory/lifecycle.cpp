// The directory's lifecycle: set-up, change of the connection settings,
// status, removal and the initial settings of a kind.
#include "directory/directory_service_impl.h"

namespace tavix::directory {

Status directoryService::LdapSetup(const Context&, model::RegistrationParams) {
  return Fail(NotImplemented());
}

Status directoryService::LdapBaseUpdate(const Context&, model::RegistrationParams) {
  return Fail(NotImplemented());
}

Status directoryService::LdapUpdateStatus(const Context&, const std::string&) {
  return Fail(NotImplemented());
}

Result<std::optional<model::LdapBaseConfig>> directoryService::LdapRemove(const Context&, bool) {
  return Fail(NotImplemented());
}

Status directoryService::DraftRemoveLdap(const Context&) { return Fail(NotImplemented()); }

Status directoryService::InitLdapByType(const Context&, const std::string&) {
  return Fail(NotImplemented());
}

Status directoryService::PublishServiceStatusEvent() { return Fail(NotImplemented()); }

}  // namespace tavix::directory
