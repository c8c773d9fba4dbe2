// The handlers under "/test/api/v1": health, reading and writing a local
// setting, and the organisation reset with a restart.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/group_members.h"
#include "data/db/database_service.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "idp/service/idp_service.h"
#include "importer/import_service.h"
#include "frame/props/app_props.h"
#include "http/system/system_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

struct TestControllerOptions {
  // "test.enable": only then are the setting read and write and the
  // organisation reset served (anyone could otherwise change any setting or
  // wipe the database); the health is always served.
  bool test_enable = false;
  std::string wrapper_dir = std::string(system::kDefaultWrapperDir);  // "system.wrapper_dir"
  std::chrono::milliseconds restart_delay = std::chrono::seconds(1);
  std::chrono::milliseconds restart_timeout = std::chrono::minutes(1);
};

// "test.enable" and "system.wrapper_dir".
TestControllerOptions TestControllerOptionsFromProps(const props::AppProps& props);

class TestController {
 public:
  TestController(log::LoggerPtr l, std::shared_ptr<cfgs::LocalConfigs> local_configs,
                 std::shared_ptr<db::DatabaseService> database_service,
                 std::shared_ptr<idp::IdpService> idp_service,
                 std::shared_ptr<directory::DirectoryService> directory_service,
                 std::shared_ptr<importer::ImportService> import_service,
                 TestControllerOptions options = {});

  bool TestEnabled() const { return options_.test_enable; }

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
  TestControllerOptions options_;
};

}  // namespace tavix::controller
