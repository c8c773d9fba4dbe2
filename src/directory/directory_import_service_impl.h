// The import service's one implementation, shared by the files that build its
// operations: the listings (import_listings.cpp), the import rules
// (import_rules.cpp) and the user data source (user_source.cpp).
// Internal to the directory connectors: other subsystems hold
// DirectoryImportService.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/codes.h"
#include "directory/directory_import_service.h"

namespace tavix::directory {

class directoryImportService : public DirectoryImportService {
 public:
  directoryImportService(DirectoryImportServiceDeps deps, DirectoryImportServiceOptions options);

  // Listings (import_listings.cpp).
  Result<std::vector<model::AdOu>> ListAdOus(
      const Context& ctx, bool refresh, const define::LdapImplType& kind,
      const std::vector<std::string>& connect_ou_ids) override;
  Result<ListPage<model::AdOu>> ListAdOusByPage(const Context& ctx,
                                                const model::ListAdOusParams& params) override;
  Result<ListPage<model::ThirdPartGroup>> ListAdGroupsByPage(
      const Context& ctx, const model::ListAdGroupsParams& params) override;
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;

  // Import rules (import_rules.cpp).
  Result<model::ListImportRuleResp> ListImportRules(const Context& ctx) override;
  Status SaveImportRules(const Context& ctx, const std::vector<model::ImportRule>& rules) override;
  Result<bool> CheckHasRules(const Context& ctx) override;

  // User data source (user_source.cpp).
  Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& ctx,
                                                        const model::ImportDataSourceQuery& query,
                                                        const model::NextPager& pager) override;
  Result<ListPage<model::LdapUser>> ListAdUsersByPage(
      const Context& ctx, const model::ListAdUsersParams& params) override;
  Result<bool> CheckAndSetVqsEnabled() override;

 private:
  std::shared_ptr<cfgs::LocalConfigs> configs_;
  log::LoggerPtr l_;
  std::shared_ptr<closer::EventBus> eventBus_;
  std::shared_ptr<env::EnvManager> envManager_;
  std::shared_ptr<DirectoryService> directoryService_;
  std::shared_ptr<DirectoryEntryService> directoryEntryService_;
  std::shared_ptr<dao::ImportRuleDao> importRuleDao_;
  std::shared_ptr<dao::AdOuDao> adOuDao_;
  std::shared_ptr<EntraService> entraService_;
  std::shared_ptr<gateway::ServiceStrategyManager> serviceStrategyManager_;
  std::shared_ptr<systemlog::SystemLog> systemLog_;
  DirectoryImportServiceOptions options_;

  std::mutex clearInvalidImportRuleMutex_;  // one stale-rule clean-up at a time
  std::mutex ouFullSyncMutex_;              // one full unit synchronisation at a time
};

}  // namespace tavix::directory
