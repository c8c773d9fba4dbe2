// The import engine: fetches the users of a directory or cloud source, stages
// them against the user platform's users, confirms them onto the platform, and
// keeps the provision settings, records, logs and schedules of each source.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/import.h"
#include "data/dao/idp_dao.h"
#include "data/dao/import_record_dao.h"
#include "data/dao/import_settings_dao.h"
#include "data/dao/import_user_dao.h"
#include "data/define/enums.h"
#include "data/directory/forms.h"
#include "data/directory/settings.h"
#include "data/platform/paging.h"
#include "data/platform/transfer.h"
#include "data/po/import_record_po.h"
#include "directory/directory_service.h"
#include "frame/cache/cache.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/rest/cloud_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "gateway/systemlog/system_log.h"
#include "importer/cloud/cloud_options.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_data_source.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {
class DirectoryImportService;
class PmInfoProvider;
}  // namespace tavix::directory

namespace tavix::importer {

// The error text of a run that an earlier process left running.
inline constexpr std::string_view kCodeImportInterrupted = "CODE_DIRECTORY_IMPORT_INTERRUPTED";
// A request's confirm named a run that does not await its confirm: one that
// ended, done or failed, or one never seen.
inline constexpr std::string_view kCodeImportTaskDone = "CODE_DIRECTORY_IMPORT_TASK_DONE";

// Fails every run still recorded as running: at start-up, before any run of
// this process, those are of a process that ended before them.
Status FailInterruptedRuns(const Context& ctx, dao::ImportRecordDao& records, log::Logger& logger);

// One page of a listing: the items (unset for a page that answers no list)
// and the page answered.
template <typename T>
struct ImportPage {
  models::List<T> items;
  model::PageResult page;
};

// Why a safeguard cannot be saved, naming the field and its range; none when
// it can. A threshold outside (0, 1] or a status other than 0 and 1 would
// read back as another setting (a threshold of 20 lets an import deactivate
// everyone, a status of 7 is off).
std::optional<std::string> SafeguardRefusal(const models::Safeguard& safeguard);

class ImportService {
 public:
  virtual ~ImportService() = default;

  // Deletes the source's staged users, provision settings with their
  // schedule, records and logs; with connection settings also takes the
  // platform users bound to their agent id off that profile master.
  virtual Status ClearImportData(const Context& ctx, define::ImportUserSource source,
                                 const std::optional<model::LdapBaseConfig>& config) = 0;
  // Deletes the source's staged users that were never confirmed.
  virtual Status ClearUmConfirmUser(const Context& ctx, define::ImportUserSource source) = 0;
  // Deletes the source's provision settings and their scheduled task.
  virtual Status DelProvisionSettings(const Context& ctx, define::ImportUserSource source) = 0;
  // Starts a fetch in the background under the source's lock and answers its
  // first progress record at once.
  virtual Result<models::ImportTaskMeta> FetchUserBySource(const Context& ctx,
                                                           define::ImportUserSource source,
                                                           model::ImportDataSourceQuery query) = 0;
  // The staged users applied to that platform user.
  virtual Result<std::vector<models::ImportUserPageItem>> GetBindUser(const Context& ctx,
                                                                      std::string_view user_id) = 0;
  // The result of a finished confirm; nothing once expired or never written.
  virtual Result<std::optional<models::ImportResult>> GetImportResult(const Context& ctx,
                                                                      std::string_view task_id) = 0;
  virtual Result<std::optional<po::ImportRecord>> GetLastImportRecord(const Context& ctx) = 0;
  // The options of the import settings saved last ("not found provision
  // settings" when there are none).
  virtual Result<models::ProvisionSettings> GetLastProvisionSettings(const Context& ctx) = 0;
  // The cloud directory's grant, moved on (completed, failed or refreshed)
  // on the way; never carries the tokens.
  virtual Result<model::CloudDirectoryBaseConfig> GetOauthImportBaseConfig(const Context& ctx) = 0;
  // The profile master that imported, SCIM and sign-on users are attached
  // to; the argument is not used.
  virtual Result<models::ProfileMasterInfo> GetPmInfo(const Context& ctx,
                                                      std::string_view pm_id) = 0;
  // A task's progress; nothing once expired or never written.
  virtual Result<std::optional<models::ImportTaskMeta>> GetProgressBar(
      const Context& ctx, std::string_view task_id) = 0;
  // The source's options, created with the defaults when absent.
  virtual Result<models::ProvisionSettings> GetProvisionSettings(
      const Context& ctx, define::ImportUserSource source) = 0;
  virtual Result<models::Safeguard> GetSafeguard() = 0;
  // Starts a confirm run in the background and answers its progress record.
  virtual Result<models::ImportTaskMeta> ImportConfirm(const Context& ctx,
                                                       define::ImportUserSource source,
                                                       models::ConfirmParams params) = 0;
  virtual Result<ImportPage<models::ImportLogPageItem>> ImportLogs(
      const Context& ctx, const model::ImportLogQuery& query) = 0;
  virtual Result<ImportPage<models::ImportRecordPageItem>> ImportRecords(
      const Context& ctx, const model::ImportRecordQuery& query) = 0;
  // The staged users of the query, each matched anew against the platform.
  virtual Result<ImportPage<models::ImportUserPageItem>> ListImportUsers(
      const Context& ctx, const model::ImportUserQuery& query) = 0;
  // The address at which the administrator grants the cloud directory.
  virtual Result<std::string> OpenImportAuthorize(define::ImportUserSource source) = 0;
  virtual Status RemoveOauthImportBaseConfig(const Context& ctx) = 0;
  // Replaces the source's options (and its schedule when that changed).
  virtual Result<models::ProvisionSettings> SaveProvisionSettings(
      const Context& ctx, define::ImportUserSource source,
      const models::ProvisionSettings& settings) = 0;
  // Stores the safeguard; one that SafeguardRefusal refuses is not stored
  // and fails with "CODE_DIRECTORY_PARAMS_INVALID" and that reason.
  virtual Result<models::Safeguard> SaveSafeguard(const models::Safeguard& safeguard) = 0;
  // Fetches and confirms the source when its schedule is due (or `force`).
  virtual Status ScheduleImport(const Context& ctx, define::ImportUserSource source,
                                bool force) = 0;
  // Tells the user platform that a burst of user changes has ended, 60 s
  // after the last call of a series.
  virtual void SyncDoneWithTimeout(const Context& ctx) = 0;
  // Makes ignored staged users pending again: all of the source's, or those listed.
  virtual Status UndoIgnore(const Context& ctx, define::ImportUserSource source,
                            const models::ImportUndoIgnoreParams& params) = 0;
};

// The collaborators, in the order the start-up wiring hands them over. The
// shadow-mode question reaches the engine only through the strategy
// manager's providers.
struct ImportServiceDeps {
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<props::AppProps> props;
  log::LoggerPtr logger;
  std::shared_ptr<dao::ImportUserDao> import_user_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<directory::DirectoryImportService> directory_import;
  std::shared_ptr<directory::DirectoryService> directory_service;
  std::shared_ptr<cache::Cache> cache;
  std::shared_ptr<dao::ImportSettingsDao> import_settings_dao;
  std::shared_ptr<CronTaskService> cron_task_service;
  std::shared_ptr<dao::ImportLogDao> import_log_dao;
  std::shared_ptr<dao::ImportRecordDao> import_record_dao;
  std::shared_ptr<dao::IdpDao> idp_dao;
  std::shared_ptr<systemlog::SystemLog> system_log;
  std::shared_ptr<env::EnvManager> env_manager;

  clock::ClockPtr clock;  // the system clock when null
  // The cloud identity API's settings; read from the properties when unset.
  std::optional<rest::CloudApiOptions> cloud_api;
  // The addresses of Google Workspace and Microsoft Graph (the public
  // services by default), the trusted CAs and the limit of each request.
  cloud::CloudClientOptions cloud_clients;
  // Staged rows read by one statement at most: by each step of a confirm,
  // and by the fetch's pass over the users the source no longer returns.
  size_t staged_page = 1000;
  // Data sources that replace the defaults of their user sources (tests).
  ImportDataSourceTable sources;
  // Replaces the start of the automatic confirm, which a fetch or a
  // scheduled import hands over to (tests).
  std::function<Status(const Context& ctx, define::ImportUserSource source,
                       std::string_view trigger, const models::ProvisionSettings& options,
                       std::string_view task_id)>
      auto_confirm;
};

// Builds the service with its sync-done signal and cloud
// identity API client. Fails only when the environment type cannot be read.
Result<std::unique_ptr<ImportService>> NewImportUserService(ImportServiceDeps deps);

// The service as the profile-master source of the single-user directory
// sync (it shares the service's ownership); null for another implementation.
std::shared_ptr<directory::PmInfoProvider> PmInfoProviderOf(std::shared_ptr<ImportService> service);

}  // namespace tavix::importer
