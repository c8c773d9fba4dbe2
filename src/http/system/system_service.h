// The console-wide procedures in which the directory service takes part:
// which of its features are in use, the usage metrics, backup into an archive
// and restore from one, and the removal of the organisation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data/apitypes/system.h"
#include "data/db/database_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_manager.h"
#include "importer/import_service.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::system {

// Which features are in use; "services" in this order when present:
// "directory-integration", "cloud-directory", "identity-provider".
struct SystemStatus {
  bool InUse = false;
  bool VqsEnabled = false;
  std::vector<std::string> Services;
};

class SystemService {
 public:
  virtual ~SystemService() = default;
  // Archives the service's data into `dir`; the archive's path.
  virtual Result<std::string> Backup(const Context& ctx, const std::string& dir) = 0;
  virtual Result<SystemStatus> GetSystemStatus() = 0;
  virtual Result<models::SystemMetrics> Metrics(const Context& ctx) = 0;
  virtual Status OrgDelete(const Context& ctx) = 0;
  // Starts the restore from the archive at `path` and returns at once.
  virtual Status Restore(const Context& ctx, const std::string& path) = 0;
  // The service's stop: the script of a running restore or backup is ended
  // (the restore's status says it was interrupted) and the restore tasks are
  // waited for; a later restore fails at once as interrupted.
  virtual void Stop() = 0;
};

inline constexpr std::string_view kDefaultWrapperDir = "/usr/lib/tavix-directory/scripts/wrapper";

struct SystemServiceOptions {
  // Where the console's wrapper scripts lie ("system.wrapper_dir").
  std::string wrapper_dir = std::string(kDefaultWrapperDir);
  // The folders a backup folder or a restore archive must lie in
  // ("system.backup_dirs", comma-separated; "path.data" and the temporary
  // folder when unset), in normal form.
  std::vector<std::string> backup_dirs;
  // The restore's status file (under "path.data": "tmp/.restore_status").
  std::string restore_status_file;
  // Where each running backup marks its unfinished archive, which the next
  // start removes ("path.data" and "tmp/.backup_archives"); empty: no marks.
  std::string backup_marks_dir;
  // The cloud-side user service's base address ("vqs.api").
  std::string vqs_api;
  bool test_enable = false;  // "test.enable": the VQS check is skipped
  std::chrono::milliseconds vqs_timeout = std::chrono::seconds(5);
  // The status waits this long at most for the VQS check it starts, and not
  // at all while another request's check runs.
  std::chrono::milliseconds status_vqs_wait = std::chrono::milliseconds(500);
  std::chrono::milliseconds backup_timeout = std::chrono::minutes(30);
  std::chrono::milliseconds restore_timeout = std::chrono::minutes(30);
  std::chrono::milliseconds restore_delay = std::chrono::seconds(1);
};

SystemServiceOptions SystemServiceOptionsFromProps(const props::AppProps& props);

// Builds the service and runs the VQS check once; its failure is logged.
std::shared_ptr<SystemService> NewSystemService(
    log::LoggerPtr logger, std::shared_ptr<cfgs::LocalConfigs> config,
    std::shared_ptr<db::DatabaseService> database_service,
    std::shared_ptr<importer::ImportService> import_service,
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<env::EnvManager> env_manager, SystemServiceOptions options);

}  // namespace tavix::system
