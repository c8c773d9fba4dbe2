/*
 * Builds the import service from its collaborators and options, and shuts it down. The factory
 * hands out the concrete class through its interface, whose virtual destructor makes sure the
 * shutdown below runs.
 */
#include "directory/directory_import_service.h"

#include <utility>

#include "directory/directory_import_service_impl.h"

namespace tavix::directory {

directoryImportService::directoryImportService(DirectoryImportServiceDeps deps,
                                               DirectoryImportServiceOptions options)
    : configs_(std::move(deps.configs)),
      l_(std::move(deps.logger)),
      eventBus_(std::move(deps.event_bus)),
      envManager_(std::move(deps.env_manager)),
      directoryService_(std::move(deps.directory_service)),
      directoryEntryService_(std::move(deps.entry_service)),
      importRuleDao_(std::move(deps.import_rule_dao)),
      adOuDao_(std::move(deps.ad_ou_dao)),
      entraService_(std::move(deps.entra_service)),
      serviceStrategyManager_(std::move(deps.strategy_manager)),
      systemLog_(std::move(deps.system_log)),
      options_(std::move(options)) {
  // Must follow the move into options_, since it fills in the system clock when the caller gave
  // none.
  options_.clock = clock::OrSystem(std::move(options_.clock));
}

// The background tasks and the tasks' reads use the service: they end
// before it goes.
directoryImportService::~directoryImportService() {
  // Both stops run in the destructor body, while the members that the tasks use still exist.
  background_.Stop();
  stopCursors();
}

DirectoryImportServiceOptions DirectoryImportServiceOptionsFromProps(const props::AppProps& props) {
  DirectoryImportServiceOptions options;
  // The clock and the background-task hook stay empty here; the constructor supplies the clock.
  options.entra_use_upn = props.GetBool("pm.entra.use_upn");
  return options;
}

std::unique_ptr<DirectoryImportService> NewImportDirectoryService(
    DirectoryImportServiceDeps deps, DirectoryImportServiceOptions options) {
  return std::make_unique<directoryImportService>(std::move(deps), std::move(options));
}

}  // namespace tavix::directory
