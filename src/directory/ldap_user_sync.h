// The sync of one platform user with its directory entry: reads the user and
// its staged import row, finds its entry, checks the connected units and
// updates the user's attributes and lifecycle on the user platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A step's answer that ends the run early with success.
const Error& SkipCommandSteps();
// The raw directory value a stored id was made from, by the id field's type:
// "bytes" base64, "guid" the GUID text, "md5" the hexadecimal before the
// fixed digest, any other type the text itself; none when it does not decode.
std::optional<std::string> RawDirectoryID(std::string_view stored, std::string_view type);
// The DNs an import searches for the users of a connected unit: the unit's
// own DN, or with extra base DNs the unit re-rooted under each of them (its
// "dc=" parts dropped).
std::vector<std::string> ImportedUnitDns(const std::string& unit_dn,
                                         const std::vector<std::string>& extra_base_dns);

}  // namespace tavix::directory
