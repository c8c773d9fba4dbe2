// The confirm run and its safeguard. Not built yet: each operation answers "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Result<std::optional<po::ImportRecord>> importService::GetLastImportRecord(const Context&) {
  return Fail(ImplementMe());
}

Result<models::Safeguard> importService::GetSafeguard() { return Fail(ImplementMe()); }

Result<models::ImportTaskMeta> importService::ImportConfirm(const Context&,
                                                            define::ImportUserSource,
                                                            models::ConfirmParams) {
  return Fail(ImplementMe());
}

Status importService::AutoConfirm(const Context&, define::ImportUserSource, std::string_view,
                                  const models::ProvisionSettings&, std::string_view) {
  return Fail(ImplementMe());
}

Result<models::Safeguard> importService::SaveSafeguard(const models::Safeguard&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
