// The one implementation of `ImportService`. Each group of operations lives
// in a .cpp file of its own; this header is what they share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/po/cron_task_po.h"
#include "data/po/import_settings_po.h"
#include "directory/ldap_user_sync.h"
#include "importer/cloud/client_registry.h"
#include "importer/cloud/gsuite_client.h"
#include "importer/cloud/microsoft_client.h"
#include "importer/confirm_context.h"
#include "importer/import_data_source.h"
#include "importer/import_manager.h"
#include "importer/import_service.h"
#include "importer/sync_done_checker.h"

namespace tavix::importer {

// "task is running": another task of the source holds its lock.
inline constexpr std::string_view kCodeImportTaskIsRunning =
    "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING";
// "all ad ous are invalid": every connected organisational unit has gone.
inline constexpr std::string_view kCodeImportAllInvalidOus =
    "CODE_DIRECTORY_IMPORT_ALL_INVALID_OUS";

// What a running fetch (or scheduled import) hands to its confirm: its task
// id, under which it holds the source's lock, and the users its fetch could
// not stage, which the confirm's result, record and log carry. Only the
// engine makes one; a request's task id never stands for it.
struct ConfirmHandover {
  std::string task_id;
  std::vector<models::ImportResultUser> fetch_failures;
};

// A cron task, filled in once SaveTask has given it its unique id.
class CronTaskCell {
 public:
  void Set(po::CronTask task) {
    std::lock_guard lock(mu_);
    task_ = std::move(task);
  }
  po::CronTask Get() const {
    std::lock_guard lock(mu_);
    return task_;
  }

 private:
  mutable std::mutex mu_;
  po::CronTask task_;  // guarded by mu_
};

class importService final : public ImportService,
                            public ImportDataSource,
                            public directory::PmInfoProvider {
 public:
  importService(ImportServiceDeps deps, std::unique_ptr<rest::StandardCloudAPI> cloud_api);
  ~importService() override;

  // The contract, in its order; see import_service.h.
  Status ClearImportData(const Context& ctx, define::ImportUserSource source,
                         const std::optional<model::LdapBaseConfig>& config) override;
  Status ClearUmConfirmUser(const Context& ctx, define::ImportUserSource source) override;
  Status DelProvisionSettings(const Context& ctx, define::ImportUserSource source) override;
  Result<models::ImportTaskMeta> FetchUserBySource(const Context& ctx,
                                                   define::ImportUserSource source,
                                                   model::ImportDataSourceQuery query) override;
  Result<std::vector<models::ImportUserPageItem>> GetBindUser(const Context& ctx,
                                                              std::string_view user_id) override;
  Result<std::optional<models::ImportResult>> GetImportResult(const Context& ctx,
                                                              std::string_view task_id) override;
  Result<std::optional<po::ImportRecord>> GetLastImportRecord(const Context& ctx) override;
  Result<models::ProvisionSettings> GetLastProvisionSettings(const Context& ctx) override;
  Result<model::CloudDirectoryBaseConfig> GetOauthImportBaseConfig(const Context& ctx) override;
  Result<models::ProfileMasterInfo> GetPmInfo(const Context& ctx, std::string_view pm_id) override;
  Result<std::optional<models::ImportTaskMeta>> GetProgressBar(const Context& ctx,
                                                               std::string_view task_id) override;
  Result<models::ProvisionSettings> GetProvisionSettings(const Context& ctx,
                                                         define::ImportUserSource source) override;
  Result<models::Safeguard> GetSafeguard() override;
  Result<models::ImportTaskMeta> ImportConfirm(const Context& ctx, define::ImportUserSource source,
                                               models::ConfirmParams params) override;
  Result<ImportPage<models::ImportLogPageItem>> ImportLogs(
      const Context& ctx, const model::ImportLogQuery& query) override;
  Result<ImportPage<models::ImportRecordPageItem>> ImportRecords(
      const Context& ctx, const model::ImportRecordQuery& query) override;
  Result<ImportPage<models::ImportUserPageItem>> ListImportUsers(
      const Context& ctx, const model::ImportUserQuery& query) override;
  Result<std::string> OpenImportAuthorize(define::ImportUserSource source) override;
  Status RemoveOauthImportBaseConfig(const Context& ctx) override;
  Result<models::ProvisionSettings> SaveProvisionSettings(
      const Context& ctx, define::ImportUserSource source,
      const models::ProvisionSettings& settings) override;
  Result<models::Safeguard> SaveSafeguard(const models::Safeguard& safeguard) override;
  Status ScheduleImport(const Context& ctx, define::ImportUserSource source, bool force) override;
  void SyncDoneWithTimeout(const Context& ctx) override;
  Status UndoIgnore(const Context& ctx, define::ImportUserSource source,
                    const models::ImportUndoIgnoreParams& params) override;

  // The data source of Google Workspace, Entra ID and source 9.
  Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;
  Result<std::vector<model::ImportUserDTO>> FetchByPage(const Context& ctx,
                                                        const model::ImportDataSourceQuery& query,
                                                        model::NextPager& pager) override;
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) override;

  // The profile master as the single-user sync and the identity provider
  // take it: the record with its user source.
  Result<model::ProfileMasterInfo> GetPmInfo(const Context& ctx, const std::string& pm_id) override;

  // What the tasks of the engine share.

  // Takes the source's lock for the task (a new UUID when `task_id` is
  // empty) and answers the holder's id: a set-if-absent of
  // "task:<key>:locker" for an hour, so of racing callers one wins. While
  // another task holds it: "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING".
  Result<std::string> ImportLocker(const Context& ctx, std::string_view source_key,
                                   std::string_view task_id);
  // Deletes the source's lock while it holds `task_id`; a lock that expired
  // and was taken by another task stays with that task.
  Status ReleaseImportLocker(const Context& ctx, std::string_view source_key,
                             std::string_view task_id);
  // Refuses an import when every connected organisational unit has left the
  // directory.
  Status checkCanImport(const Context& ctx);
  // The source's settings, created with the defaults when absent, with its
  // scheduled import registered on first need.
  Result<po::ImportSettings> getOrInitImportSettings(define::ImportUserSource source);
  // Registers the source's "ScheduleImport" cron task for the settings'
  // schedule at this moment and answers its unique id; empty when the
  // schedule has no task. The settings are not written.
  Result<std::string> RegisterScheduleImport(const po::ImportSettings& settings);
  // The import settings created last, of any source, with the fixed options
  // applied; nothing when there are none.
  Result<std::optional<po::ImportSettings>> GetLastImportSettings(const Context& ctx);
  // The stored directory connection settings; "CODE_DIRECTORY_NOT_REGISTERED"
  // when absent or unreadable.
  Result<model::LdapBaseConfig> getPmConfig();
  // The callback of a source's "ScheduleImport" cron task; `task` is the
  // task as SaveTask left it (its unique id is known only then). The service
  // must outlive the task's registration.
  CronCallback ScheduleImportCallback(define::ImportUserSource source,
                                      std::shared_ptr<const CronTaskCell> task);
  // The second half of FetchUserBySource: the lock, the data source, the
  // progress record and the start of the fetch task.
  // Answers the fetch task's recorder.
  Result<ImportManagerPtr> saveImportData(const Context& ctx, define::ImportUserSource source,
                                          model::ImportDataSourceQuery query);
  // FetchUserBySource, answering the task's recorder (the scheduled import
  // waits on it and hands its failures to the confirm).
  Result<ImportManagerPtr> StartFetch(const Context& ctx, define::ImportUserSource source,
                                      model::ImportDataSourceQuery query);
  // The data source of a user source; null when it has none.
  std::shared_ptr<ImportDataSource> DataSource(define::ImportUserSource source);
  // A new recorder of a task of this service.
  ImportManagerPtr NewRecorder(std::string task_id, bool confirm);
  // Starts the confirm run of every staged user of the source under the
  // hand-over's task id, in a background task of its own; the run holds the
  // source's lock from then on and deletes it when it ends. The error covers
  // only the start of the run.
  Status AutoConfirm(const Context& ctx, define::ImportUserSource source, std::string_view trigger,
                     const models::ProvisionSettings& options, ConfirmHandover handover);
  // AutoConfirm, or what the deps put in its place.
  Status StartAutoConfirm(const Context& ctx, define::ImportUserSource source,
                          std::string_view trigger, const models::ProvisionSettings& options,
                          ConfirmHandover handover);

  // Starts a confirm run with the request's trigger and options. It takes
  // the source's lock, under the request's task id when it carries one: a
  // task id is accepted only while no task holds the lock, and only for a
  // run that awaits its confirm (AwaitsConfirm).
  Result<models::ImportTaskMeta> ImportConfirmV2(const Context& ctx,
                                                 define::ImportUserSource source,
                                                 models::ConfirmParams params);
  // The start of every confirm run; `handover` is set only for the run a
  // task of the engine hands its lock to.
  Result<models::ImportTaskMeta> StartConfirm(const Context& ctx, define::ImportUserSource source,
                                              models::ConfirmParams params,
                                              const ConfirmHandover* handover);
  // The run's context, its import record written or reused, and its
  // options; a failure is left in the context's `Err`.
  ImportConfirmContext initConfirmContext(const Context& ctx, define::ImportUserSource source,
                                          const models::ConfirmParams& params,
                                          const std::string& task_id);
  // The safeguard's verdict on deactivating `want` of the source's users.
  Result<model::ThresholdRes> checkSafeguardThreshold(const Context& ctx,
                                                      define::ImportUserSource source,
                                                      int64_t want);

  // The background part of a scheduled import: the fetch under the run's
  // record id, the wait for it, the confirm and the closing step.
  void RunScheduledImport(const Context& ctx, define::ImportUserSource source,
                          const po::ImportOptions& options, po::ImportRecord record);
  // Takes the source's lock again under the fetch's task id and starts the
  // automatic confirm when the options ask for one; the error says why a
  // wanted confirm did not start.
  Status ConfirmScheduled(const Context& ctx, define::ImportUserSource source,
                          const models::ProvisionSettings& options, ConfirmHandover handover);
  // Fails the run's record when the fetch, the wait or the confirm's start
  // failed (the progress record's error), else publishes the
  // "identity.directory.import.auto" event.
  void CloseScheduledImport(const Context& ctx, define::ImportUserSource source,
                            const po::ImportOptions& options, po::ImportRecord& record,
                            const models::ImportTaskMeta& meta);
  // The progress record of a task no longer in memory, from its import
  // record: finished, with the record's code when it failed and its counts
  // as the users handled. Nothing without a record or for a record still
  // running (a running task publishes its own).
  Result<std::optional<models::ImportTaskMeta>> ProgressOfRecord(const Context& ctx,
                                                                 std::string_view task_id);
  // The record of a fetch that failed (`meta` its finished progress record):
  // inserted failed with the failure's code when the fetch's task has none
  // yet (a scheduled import closes its own). A failed write is logged.
  void RecordFailedFetch(const Context& ctx, define::ImportUserSource source,
                         const std::string& trigger, const models::ImportTaskMeta& meta);
  // The fetch's last published progress record once it has finished: looked
  // at once and then every second on the clock. The wait goes on while the
  // record changes; 600 s without a change end it with "time out" and the
  // record as it stood.
  Result<models::ImportTaskMeta> waitImportTask(const std::string& task_id);

  // Runs `fn` as a background task of the service (SafeBackgroundTask); the
  // service waits for its tasks before it goes.
  void StartTask(std::function<void()> fn);
  // Waits until no task started by StartTask runs (tests).
  void WaitTasks() { tasks_.Wait(); }
  // Set once the service is going: a running fetch or confirm ends at its
  // next page, step or user with this failure instead of running to its end.
  Status StopCheck() const;

  const ImportServiceDeps& deps() const { return d_; }
  const log::LoggerPtr& logger() const { return d_.logger; }
  const clock::ClockPtr& clock() const { return d_.clock; }
  gateway::StrategyProxy& Proxy() { return d_.strategy_manager->Strategy(); }
  SyncDoneChecker& sync_done() { return *sync_done_; }
  rest::StandardCloudAPI& cloud_api() { return *cloud_api_; }

 private:
  // The directory import service as the data source of LDAP and AD.
  void AddDirectoryDataSources();
  // The lock of a confirm run: taken (`took`), or passed under the run's id.
  Result<std::string> TakeConfirmLock(const Context& ctx, std::string_view source_key,
                                      std::string_view task_id, bool handed_over, bool& took);
  // Whether a request's task id names a run that awaits its confirm: one
  // whose record is still running (a scheduled import's), or a fetch that
  // ended without a failure and handed its users to no confirm. Any other
  // id, a run that ended done or failed or one never seen, is refused with
  // "CODE_DIRECTORY_IMPORT_TASK_DONE".
  Status AwaitsConfirm(const Context& ctx, const std::string& task_id);
  // The nine steps and the way out of every run.
  void RunConfirm(const Context& ctx, const std::string& source_key, ImportConfirmContext& c);

  // The cloud directory's grant (cloud_directory.cpp); each runs under
  // grant_mu_. The stored grant, refreshed once its access token expired;
  // with `advance` a grant in progress is also asked for its outcome.
  Result<model::CloudDirectoryBaseConfig> LoadGrant(const Context& ctx, bool advance);
  // Completes a grant that the cloud identity API reports authorised.
  Result<model::CloudDirectoryBaseConfig> fetchOauth(const Context& ctx,
                                                     define::ImportUserSource source,
                                                     const rest::DirectoryOauthFetchResp& answer);
  Status RefreshGrant(model::CloudDirectoryBaseConfig& grant);
  Status StoreGrant(const model::CloudDirectoryBaseConfig& grant);
  // The registered client of the source, built anew from the stored grant
  // when it is missing or on another token than the grant's.
  Result<std::shared_ptr<cloud::GsuiteClients>> getGsuiteClient(const Context& ctx);
  Result<std::shared_ptr<cloud::MicrosoftClients>> getO365Client(const Context& ctx);
  // The access token of an authorised grant of that source.
  Result<std::string> GrantToken(const Context& ctx, define::ImportUserSource source);

  ImportServiceDeps d_;
  WaitGroup tasks_;  // the background tasks still running
  std::atomic<bool> stopping_{false};
  std::unique_ptr<SyncDoneChecker> sync_done_;
  std::unique_ptr<rest::StandardCloudAPI> cloud_api_;

  // Held over every read, advance, refresh and removal of the stored grant,
  // so two readers never spend one refresh token twice.
  std::mutex grant_mu_;
  cloud::ClientRegistry<cloud::GsuiteClients> gsuite_clients_{"not gsuite authorized"};
  cloud::ClientRegistry<cloud::MicrosoftClients> microsoft_clients_{"not microsoft authorized"};
};

}  // namespace tavix::importer
