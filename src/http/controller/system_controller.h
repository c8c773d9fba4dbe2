// The handlers of the system operations: status, metrics, backup, restore,
// organisation removal, the support dump, directory initialisation and the
// local-settings read of the other console services.
#pragma once

#include <memory>

#include "api/group_members.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "http/shadow/shadow_service.h"
#include "http/system/dump_support_files.h"
#include "http/system/system_service.h"
#include "idp/service/idp_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

class SystemController {
 public:
  SystemController(log::LoggerPtr log, std::shared_ptr<system::SystemService> system_service,
                   std::shared_ptr<system::DumpSupportFilesCommand> dump_supp_cmd,
                   std::shared_ptr<directory::DirectoryService> directory_service,
                   std::shared_ptr<idp::IdpService> idp_service, bool vqs_enabled,
                   std::shared_ptr<shadow::ShadowService> shadow_service,
                   std::shared_ptr<env::EnvManager> env_manager,
                   std::shared_ptr<cfgs::LocalConfigs> local_configs);

  api::ResponderPtr GetSystemStatus(api::system::GetSystemStatusParams params);
  api::ResponderPtr Backup(api::system::SystemBackupParams params);
  api::ResponderPtr Restore(api::system::SystemRestoreParams params);
  api::ResponderPtr OrgDelete(api::system::OrgDeleteParams params);
  api::ResponderPtr Metrics(api::system::GetSystemMetricsParams params);
  api::ResponderPtr DumpSupportFiles(api::zorvo::SupportDumpParams params);
  api::ResponderPtr InitDirectory(api::system::InitDirectoryParams params);
  api::ResponderPtr GetLocalConfig(api::system::IpcGetLocalConfigParams params);

 private:
  log::LoggerPtr log_;
  std::shared_ptr<system::SystemService> system_service_;
  std::shared_ptr<system::DumpSupportFilesCommand> dump_supp_cmd_;
  std::shared_ptr<directory::DirectoryService> directory_service_;
  std::shared_ptr<idp::IdpService> idp_service_;
  bool vqs_enabled_;  // not used
  std::shared_ptr<shadow::ShadowService> shadow_service_;
  std::shared_ptr<env::EnvManager> env_manager_;
  std::shared_ptr<cfgs::LocalConfigs> local_configs_;
};

}  // namespace tavix::controller
