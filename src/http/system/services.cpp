/*
 * Gathers the ready-built services into one shared record and wires the strategy manager from that
 * record, with a small adapter standing between the manager and the shadow service.
 */
#include "http/system/services.h"

#include <utility>

namespace tavix::system {
namespace {

// The shadow service in the form the strategies ask it.
class ShadowProvider final : public gateway::ShadowServiceProvider {
 public:
  // `shadow` must not be null, since IsShadowMode dereferences it unchecked; NewService tests it
  // first.
  explicit ShadowProvider(std::shared_ptr<shadow::ShadowService> shadow)
      : shadow_(std::move(shadow)) {}
  // Asks the service on each call and keeps no copy of the answer here.
  Result<bool> IsShadowMode() override { return shadow_->IsShadowMode(); }

 private:
  std::shared_ptr<shadow::ShadowService> shadow_;
};

}  // namespace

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
    std::shared_ptr<shadow::ShadowService> shadow_service) {
  auto s = std::make_shared<Services>();
  // These moves leave the parameters empty, so the wiring below must read the services from `s`.
  s->DirectoryService = std::move(directory_service);
  s->DirectoryEntryService = std::move(directory_entry_service);
  s->ImportUserService = std::move(import_service);
  s->DirectoryImportService = std::move(directory_import_service);
  s->CronTaskService = std::move(cron_task_service);
  s->AuthService = std::move(auth_service);
  s->SystemService = std::move(system_service);
  s->IdpService = std::move(idp_service);
  s->ShadowService = std::move(shadow_service);
  s->StrategyManager = std::move(strategy_manager);
  // Stays null without a shadow service, so the manager then gets a null provider, not an adapter
  // around nothing.
  std::shared_ptr<gateway::ShadowServiceProvider> shadow;
  if (s->ShadowService) shadow = std::make_shared<ShadowProvider>(s->ShadowService);
  // Without a strategy manager the wiring is skipped and the record is still returned.
  if (s->StrategyManager) s->StrategyManager->SetProviders(s->DirectoryImportService, shadow);
  return s;
}

}  // namespace tavix::system
