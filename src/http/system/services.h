// The services of the application in one record, held by the application
// object; building it hands the strategy manager its two providers.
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

namespace tavix::system {

struct Services {
  std::shared_ptr<directory::DirectoryService> DirectoryService;
  std::shared_ptr<directory::DirectoryEntryService> DirectoryEntryService;
  std::shared_ptr<importer::ImportService> ImportUserService;
  std::shared_ptr<directory::DirectoryImportService> DirectoryImportService;
  std::shared_ptr<importer::CronTaskService> CronTaskService;
  std::shared_ptr<auth::AuthService> AuthService;
  std::shared_ptr<system::SystemService> SystemService;
  std::shared_ptr<idp::IdpService> IdpService;
  std::shared_ptr<shadow::ShadowService> ShadowService;
  std::shared_ptr<gateway::ServiceStrategyManager> StrategyManager;
};

// Fills the record, then gives the strategy manager the directory import
// service as its directory-import provider and the shadow service as its
// shadow-mode provider.
std::shared_ptr<Services> NewService(
    std::shared_ptr<directory::DirectoryService> directory_service,
    std::shared_ptr<directory::DirectoryEntryService> directory_entry_service,
    std::shared_ptr<importer::ImportService> import_service,
    std::shared_ptr<directory::DirectoryImportService> directory_import_service,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<importer::CronTaskService> cron_task_service,
    std::shared_ptr<auth::AuthService> auth_service,
    std::shared_ptr<system::SystemService> system_service,
    std::shared_ptr<idp::IdpService> idp_service,
    std::shared_ptr<shadow::ShadowService> shadow_service);

}  // namespace tavix::system
