// The import rules: directory groups mapped to groups of the user platform.
#include "directory/directory_import_service_impl.h"

namespace tavix::directory {

Result<model::ListImportRuleResp> directoryImportService::ListImportRules(const Context&) {
  return Fail(NotImplemented());
}

Status directoryImportService::SaveImportRules(const Context&,
                                               const std::vector<model::ImportRule>&) {
  return Fail(NotImplemented());
}

Result<bool> directoryImportService::CheckHasRules(const Context&) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
