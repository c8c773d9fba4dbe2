// The service registry: the long-lived services the HTTP front and the
// start-up share, held together once the wiring has built them.
#pragma once

#include <memory>

#include "directory/directory_import_service.h"
#include "directory/directory_service.h"
#include "directory/entry_service.h"
#include "gateway/strategy/strategy_manager.h"
#include "http/auth/auth_service.h"
#include "http/shadow/shadow_service.h"
#include "http/system/system_service.h"
#include "idp/service/idp_service.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service.h"

namespace tavix::app {

struct Service {
  std::shared_ptr<directory::DirectoryService> directory;
  std::shared_ptr<directory::DirectoryEntryService> entry;
  std::shared_ptr<importer::ImportService> import_user;
  std::shared_ptr<directory::DirectoryImportService> directory_import;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<importer::CronTaskService> cron_task;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<system::SystemService> system;
  std::shared_ptr<idp::IdpService> idp;
  std::shared_ptr<shadow::ShadowService> shadow;
};

// The shadow-mode look-up as the strategy manager asks it.
std::shared_ptr<gateway::ShadowServiceProvider> ShadowProvider(
    std::shared_ptr<shadow::ShadowService> shadow);

// The directory import service's group fetch as the strategy manager asks
// it, holding the service weakly: the service already reaches the strategy
// manager, and the two must not keep each other alive at exit.
std::shared_ptr<gateway::DirectoryImportProvider> GroupFetchProvider(
    const std::shared_ptr<directory::DirectoryImportService>& directory_import);

// Holds the services and hands the strategy manager its two providers: the
// directory import service (the group fetch) and the shadow-mode look-up.
std::shared_ptr<Service> NewService(Service services);

}  // namespace tavix::app
