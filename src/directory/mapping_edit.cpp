// Editing of the attribute mapping and of the import scope.
#include "directory/directory_service_impl.h"

namespace tavix::directory {

Result<model::LdapIntegrationConfig> directoryService::TransferIntegrationConfig(
    const Context&, const model::UpdateLdapIntegrationConfig&) {
  return Fail(NotImplemented());
}

Status directoryService::UpdateLdapIntegrationConfig(const Context&, model::LdapIntegrationConfig) {
  return Fail(NotImplemented());
}

Result<std::vector<model::AttributeSchema>> directoryService::GetLdapAttrMapping(const Context&) {
  return Fail(NotImplemented());
}

Status directoryService::UpdateLdapAttrMapping(const Context&,
                                               const std::vector<model::AttributeSchema>&) {
  return Fail(NotImplemented());
}

Status directoryService::UpdateAdConnectOus(const Context&, bool, const std::vector<std::string>&) {
  return Fail(NotImplemented());
}

Status directoryService::UpdateAdImportScope(const Context&, bool, const std::vector<std::string>&,
                                             const std::vector<std::string>&,
                                             const std::vector<std::string>&) {
  return Fail(NotImplemented());
}

Result<model::ImportScopeResp> directoryService::GetAdImportScope(const Context&) {
  return Fail(NotImplemented());
}

Status directoryService::RemoveGroupFromImportScope(const Context&,
                                                    const std::vector<std::string>&) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
