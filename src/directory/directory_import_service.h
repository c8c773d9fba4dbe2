// The directory import service: the unit and group listings, the import
// rules and the directory user data source of imports and of the
// administrator's user search. It also serves the strategy manager as the
// provider of the directory groups of an import.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/directory/rules/list_import_rules.h"
#include "data/directory/users.h"
#include "data/platform/paging.h"
#include "data/platform/transfer.h"
#include "directory/directory_service.h"
#include "directory/entra/entra_service.h"
#include "directory/entry_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/service_strategy.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "lib/clock/clock.h"
#include "lib/closer/event_bus.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// One page of a listing and where it lies among all matches.
template <typename T>
struct ListPage {
  std::vector<T> items;
  model::PageResult page;
};

class DirectoryImportService : public gateway::DirectoryImportProvider {
 public:
  ~DirectoryImportService() override = default;

  // Listings. `ListAdOus` answers the stored units, read from the directory
  // first when asked to refresh an activated directory, or when none are stored.
  virtual Result<std::vector<model::AdOu>> ListAdOus(
      const Context& ctx, bool refresh, const define::LdapImplType& kind,
      const std::vector<std::string>& connect_ou_ids) = 0;
  virtual Result<ListPage<model::AdOu>> ListAdOusByPage(const Context& ctx,
                                                        const model::ListAdOusParams& params) = 0;
  virtual Result<ListPage<model::ThirdPartGroup>> ListAdGroupsByPage(
      const Context& ctx, const model::ListAdGroupsParams& params) = 0;
  // The directory groups the import rules name; the query is not read.
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override = 0;

  // Import rules of the current directory type.
  virtual Result<model::ListImportRuleResp> ListImportRules(const Context& ctx) = 0;
  virtual Status SaveImportRules(const Context& ctx,
                                 const std::vector<model::ImportRule>& rules) = 0;
  virtual Result<bool> CheckHasRules(const Context& ctx) = 0;

  // The user data source: `Count` refreshes the users the query selects and
  // answers their number; `FetchByPage` cuts page `PageNum` (from 0) of
  // `PageSize` out of them; `Fetch` refreshes and answers them all. A task's
  // count and pages (the query's `TaskID`) of an LDAP kind are read from the
  // directory instead, the pages by a read that page 0 starts and that
  // answers the pages in order, with the pager marked "cursor" and its token
  // empty after the last one.
  virtual Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
  virtual Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
  virtual Result<std::vector<model::ImportUserDTO>> FetchByPage(
      const Context& ctx, const model::ImportDataSourceQuery& query, model::NextPager& pager) = 0;
  // The administrator's search of directory users (pages from 1).
  virtual Result<ListPage<model::LdapUser>> ListAdUsersByPage(
      const Context& ctx, const model::ListAdUsersParams& params) = 0;
  virtual Result<bool> CheckAndSetVqsEnabled() = 0;
};

// The collaborators of the import service, in the order the wiring builds them.
struct DirectoryImportServiceDeps {
  std::shared_ptr<cfgs::LocalConfigs> configs;
  log::LoggerPtr logger;
  std::shared_ptr<closer::EventBus> event_bus;
  std::shared_ptr<env::EnvManager> env_manager;
  std::shared_ptr<DirectoryService> directory_service;
  std::shared_ptr<DirectoryEntryService> entry_service;
  std::shared_ptr<dao::ImportRuleDao> import_rule_dao;
  std::shared_ptr<dao::AdOuDao> ad_ou_dao;
  std::shared_ptr<EntraService> entra_service;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<systemlog::SystemLog> system_log;
};

struct DirectoryImportServiceOptions {
  bool entra_use_upn = false;  // "pm.entra.use_upn": Entra users keyed by principal name
  clock::ClockPtr clock;       // the system clock when empty
  // Called at the end of each background task (unit refresh, rule clean-up,
  // rule events); only tests set it.
  std::function<void()> on_background_task;
};
DirectoryImportServiceOptions DirectoryImportServiceOptionsFromProps(const props::AppProps& props);

std::unique_ptr<DirectoryImportService> NewImportDirectoryService(
    DirectoryImportServiceDeps deps, DirectoryImportServiceOptions options = {});

}  // namespace tavix::directory
