// The unit and group listings of the directory import service.
#include "directory/directory_import_service_impl.h"

namespace tavix::directory {

Result<std::vector<model::AdOu>> directoryImportService::ListAdOus(
    const Context&, bool, const define::LdapImplType&, const std::vector<std::string>&) {
  return Fail(NotImplemented());
}

Result<ListPage<model::AdOu>> directoryImportService::ListAdOusByPage(
    const Context&, const model::ListAdOusParams&) {
  return Fail(NotImplemented());
}

Result<ListPage<model::ThirdPartGroup>> directoryImportService::ListAdGroupsByPage(
    const Context&, const model::ListAdGroupsParams&) {
  return Fail(NotImplemented());
}

Result<std::vector<model::ImportGroupDTO>> directoryImportService::FetchGroup(
    const Context&, const model::ImportDataSourceQuery&) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
