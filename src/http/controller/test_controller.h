// The handlers under "/test/api/v1": health, reading and writing a local
// setting, and the organisation reset with a restart.
#pragma once

#include <memory>

#include "api/group_members.h"
#include "data/db/database_service.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "idp/service/idp_service.h"
#include "importer/import_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

class TestController {
 public:
  TestController(log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
                 std::shared_ptr<db::DatabaseService> database_service,
                 std::shared_ptr<idp::IdpService> idp_service,
                 std::shared_ptr<directory::DirectoryService> directory_service,
                 std::shared_ptr<importer::ImportService> import_service);

  api::ResponderPtr ActuatorHealth(api::test::ActuatorHealthParams params);
  api::ResponderPtr DeleteOrg(api::test::DeleteOrgParams params);
  api::ResponderPtr GetConfig(api::test::GetConfigParams params);
  api::ResponderPtr SetConfig(api::test::SetConfigParams params);

 private:
  log::LoggerPtr l_;
  std::shared_ptr<cfgs::LocalConfigs> local_configs_;
  std::shared_ptr<db::DatabaseService> database_service_;
  std::shared_ptr<idp::IdpService> idp_service_;
  std::shared_ptr<directory::DirectoryService> directory_service_;
  std::shared_ptr<importer::ImportService> import_service_;
};

}  // namespace tavix::controller
