// The import records, log lines and the profile-master information. Not built yet: each operation
// answers "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Result<models::ProfileMasterInfo> importService::GetPmInfo(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

Result<ImportPage<models::ImportLogPageItem>> importService::ImportLogs(
    const Context&, const model::ImportLogQuery&) {
  return Fail(ImplementMe());
}

Result<ImportPage<models::ImportRecordPageItem>> importService::ImportRecords(
    const Context&, const model::ImportRecordQuery&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
