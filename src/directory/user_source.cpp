// The directory user data source of imports and the administrator's user search.
#include "directory/directory_import_service_impl.h"

namespace tavix::directory {

Result<int64_t> directoryImportService::Count(const Context&, const model::ImportDataSourceQuery&) {
  return Fail(NotImplemented());
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::Fetch(
    const Context&, const model::ImportDataSourceQuery&) {
  return Fail(NotImplemented());
}

Result<std::vector<model::ImportUserDTO>> directoryImportService::FetchByPage(
    const Context&, const model::ImportDataSourceQuery&, const model::NextPager&) {
  return Fail(NotImplemented());
}

Result<ListPage<model::LdapUser>> directoryImportService::ListAdUsersByPage(
    const Context&, const model::ListAdUsersParams&) {
  return Fail(NotImplemented());
}

Result<bool> directoryImportService::CheckAndSetVqsEnabled() { return Fail(NotImplemented()); }

}  // namespace tavix::directory
