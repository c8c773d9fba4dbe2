// The sync of one platform user with its directory entry: reads the user and
// its staged import row, finds its entry, checks the connected units and
// updates the user's attributes and lifecycle on the user platform.
#pragma once

#include <memory>
#include <string>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/platform/profile_master.h"
#include "directory/directory_service.h"
#include "directory/entry_service.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// What the sync needs of the import engine: the profile master imported
// users are attached to (`GetPmInfo` of the import service).
class PmInfoProvider {
 public:
  virtual ~PmInfoProvider() = default;
  virtual Result<model::ProfileMasterInfo> GetPmInfo(const Context& ctx, const std::string& id) = 0;
};

class LdapSpecificUserSyncCmd {
 public:
  virtual ~LdapSpecificUserSyncCmd() = default;
  virtual Status Run(const Context& ctx, const std::string& user_id) = 0;
};

struct LdapSpecificUserSyncDeps {
  log::LoggerPtr logger;
  std::shared_ptr<DirectoryService> directory_service;
  std::shared_ptr<DirectoryEntryService> entry_service;
  std::shared_ptr<dao::AdOuDao> ad_ou_dao;
  std::shared_ptr<dao::ImportUserDao> import_user_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<PmInfoProvider> import_service;
};

std::unique_ptr<LdapSpecificUserSyncCmd> NewLdapSpecificUserSyncCmd(LdapSpecificUserSyncDeps deps);

}  // namespace tavix::directory
