// The handlers of the system operations: status, metrics, backup, restore,
// organisation removal, the support dump, directory initialisation and the
// local-settings read of the other console services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/group_members.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "http/shadow/shadow_service.h"
#include "http/system/dump_support_files.h"
#include "http/system/system_service.h"
#include "http/vqs_setup.h"
#include "idp/service/idp_service.h"
#include "lib/log/logger.h"

namespace tavix::controller {

// What the request-mode steps need besides the controller's own members.
struct RequestModeSettings {
  // Only these peers (the front proxy) are believed about "X-From-Service"
  // and "X-Userid".
  std::vector<std::string> trusted_proxies;
  // Whether the cloud-side user service is set up; a switch to it needs yes.
  std::shared_ptr<http::VqsSetupCheck> vqs_setup;
};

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

  // The request-mode steps of the "/api/v1/" group (request_modes.cpp). They
  // use only the environment manager, the shadow service and the local
  // settings, so they work before the system service exists. `api` must be
  // served (Serve) before the first request.
  api::HandlerBuilder VqsRequestSetEnv(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                       const api::TavixDirectoryAPI& api,
                                       RequestModeSettings settings);
  api::HandlerBuilder ShadowModeCheck(std::shared_ptr<cfgs::LocalConfigs> cfg);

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
