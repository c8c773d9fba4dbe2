// The provision settings of each source. Not built yet: each operation answers "implement me".
#include "importer/import_service_impl.h"

namespace tavix::importer {

Status importService::DelProvisionSettings(const Context&, define::ImportUserSource) {
  return Fail(ImplementMe());
}

Result<models::ProvisionSettings> importService::GetLastProvisionSettings(const Context&) {
  return Fail(ImplementMe());
}

Result<models::ProvisionSettings> importService::GetProvisionSettings(const Context&,
                                                                      define::ImportUserSource) {
  return Fail(ImplementMe());
}

Result<models::ProvisionSettings> importService::SaveProvisionSettings(
    const Context&, define::ImportUserSource, const models::ProvisionSettings&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::importer
