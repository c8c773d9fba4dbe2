/*
 * Adapts the shadow service and the directory import service to the two interfaces through which
 * the strategy manager reaches them, and hands it both adapters as the registry is put together.
 */
#include "app/service_registry.h"

#include <utility>

namespace tavix::app {
namespace {

class ShadowProviderAdapter : public gateway::ShadowServiceProvider {
 public:
  explicit ShadowProviderAdapter(std::shared_ptr<shadow::ShadowService> shadow)
      : shadow_(std::move(shadow)) {}
  Result<bool> IsShadowMode() override { return shadow_->IsShadowMode(); }

 private:
  // A strong reference, unlike the group adapter's: the shadow service lives at least as long as
  // this adapter.
  std::shared_ptr<shadow::ShadowService> shadow_;
};

class GroupFetchAdapter : public gateway::DirectoryImportProvider {
 public:
  explicit GroupFetchAdapter(std::weak_ptr<directory::DirectoryImportService> service)
      : service_(std::move(service)) {}
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override {
    // The locked pointer keeps the service alive until the fetch has returned.
    auto service = service_.lock();
    if (!service) return Fail("the directory import service has stopped");
    return service->FetchGroup(ctx, query);
  }

 private:
  std::weak_ptr<directory::DirectoryImportService> service_;
};

}  // namespace

std::shared_ptr<gateway::DirectoryImportProvider> GroupFetchProvider(
    const std::shared_ptr<directory::DirectoryImportService>& directory_import) {
  return std::make_shared<GroupFetchAdapter>(directory_import);
}

std::shared_ptr<gateway::ShadowServiceProvider> ShadowProvider(
    std::shared_ptr<shadow::ShadowService> shadow) {
  return std::make_shared<ShadowProviderAdapter>(std::move(shadow));
}

std::shared_ptr<Service> NewService(Service services) {
  // Must run before the move below, which empties `services`. The strategy manager has to be set
  // by then, since it is dereferenced here.
  services.strategy_manager->SetProviders(GroupFetchProvider(services.directory_import),
                                          ShadowProvider(services.shadow));
  return std::make_shared<Service>(std::move(services));
}

}  // namespace tavix::app
