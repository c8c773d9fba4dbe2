// The OAuth grant of a cloud directory, and the service as the data source of its users. Not built
// yet: each operation answers "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Result<model::CloudDirectoryBaseConfig> importService::GetOauthImportBaseConfig(const Context&) {
  return Fail(ImplementMe());
}

Result<std::string> importService::OpenImportAuthorize(define::ImportUserSource) {
  return Fail(ImplementMe());
}

Status importService::RemoveOauthImportBaseConfig(const Context&) { return Fail(ImplementMe()); }

Result<int64_t> importService::Count(const Context&, const model::ImportDataSourceQuery&) {
  return Fail(ImplementMe());
}

Result<std::vector<model::ImportUserDTO>> importService::Fetch(
    const Context&, const model::ImportDataSourceQuery&) {
  return Fail(ImplementMe());
}

Result<std::vector<model::ImportUserDTO>> importService::FetchByPage(
    const Context&, const model::ImportDataSourceQuery&, model::NextPager&) {
  return Fail(ImplementMe());
}

Result<std::vector<model::ImportGroupDTO>> importService::FetchGroup(
    const Context&, const model::ImportDataSourceQuery&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
