// The settings test: looks up a sample user with the mapping under test.
#include "directory/directory_service_impl.h"

namespace tavix::directory {

Result<model::CheckIntegrationConfigResp> directoryService::CheckIntegrationConfig(
    const Context&, model::CheckIntegrationConfig) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
