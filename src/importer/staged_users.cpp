// The staged-user listing and maintenance. Not built yet: each operation answers "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Status importService::ClearImportData(const Context&, define::ImportUserSource,
                                      const std::optional<model::LdapBaseConfig>&) {
  return Fail(ImplementMe());
}

Status importService::ClearUmConfirmUser(const Context&, define::ImportUserSource) {
  return Fail(ImplementMe());
}

Result<std::vector<models::ImportUserPageItem>> importService::GetBindUser(const Context&,
                                                                           std::string_view) {
  return Fail(ImplementMe());
}

Result<ImportPage<models::ImportUserPageItem>> importService::ListImportUsers(
    const Context&, const model::ImportUserQuery&) {
  return Fail(ImplementMe());
}

Status importService::UndoIgnore(const Context&, define::ImportUserSource,
                                 const models::ImportUndoIgnoreParams&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
