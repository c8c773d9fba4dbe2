// The service frame: construction, the progress and result look-ups, the
// per-source lock, the background tasks, the settings look-up and the sync-done
// signal.
#include <fmt/format.h>
#include <malloc.h>

#include <ctime>

#include "frame/helper/background.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/utils/random.h"

namespace tavix::importer {
namespace {

// A record of a task as published in the cache; nothing when absent or expired.
template <typename T>
Result<std::optional<T>> ReadTaskRecord(cache::Cache& cache, const Context& ctx,
                                        const std::string& key) {
  std::optional<std::string> text = cache.GetText(ctx, key);
  if (!text) return std::optional<T>();
  if (*text == cache::kPlaceholder) return Fail(cache::ErrPlaceholder());
  T record;
  if (auto s = record.UnmarshalBinary(*text); !s) {
    return Fail(Error::Wrapf(s.error(), "unmarshal cache value of {} err", key));
  }
  return std::optional<T>(std::move(record));
}

std::tm LocalTime(clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

// A data source that is this service, not owned by the table.
std::shared_ptr<ImportDataSource> Unowned(ImportDataSource* source) {
  return std::shared_ptr<ImportDataSource>(std::shared_ptr<void>(), source);
}

}  // namespace

importService::importService(ImportServiceDeps deps,
                             std::unique_ptr<rest::StandardCloudAPI> cloud_api)
    : d_(std::move(deps)), cloud_api_(std::move(cloud_api)) {
  d_.clock = clock::OrSystem(std::move(d_.clock));
  sync_done_ = NewSyncDoneChecker(d_.strategy_manager, d_.cfg, d_.logger,
                                  SyncDoneCheckerOptions{.clock = d_.clock});
  for (auto source : {define::ImportUserSource::kGsuite, define::ImportUserSource::kEntraID,
                      kCloudStagedSource}) {
    d_.sources.try_emplace(source, Unowned(this));
  }
  AddDirectoryDataSources();
}

// The background tasks end first: they use the checker and the deps. A
// running fetch or confirm is not awaited to
// its end: told to stop, it ends at its next page, step or user, and what it
// did so far stays recorded (the source's lock is in memory and goes too).
importService::~importService() {
  stopping_ = true;
  tasks_.Wait();
}

Status importService::StopCheck() const {
  if (stopping_) return Fail("the import service is stopping");
  return Ok();
}

void importService::StartTask(std::function<void()> fn) {
  tasks_.Add(1);
  helper::SafeBackgroundTask(d_.logger, [this, fn = std::move(fn)]() mutable {
    struct Done {
      WaitGroup& wg;
      ~Done() {
        // A fetch or confirm holds its source's users for the run: what the
        // allocator kept of them goes back to the system.
        malloc_trim(0);
        wg.Done();
      }
    } done{tasks_};
    // The task and everything it holds go before `done` lets the service's
    // destruction (and the process's exit) go on; a run freed after it raced
    // the exit's clean-up of the libraries it used.
    auto task = std::move(fn);
    task();
  });
}

Result<std::optional<models::ImportResult>> importService::GetImportResult(
    const Context& ctx, std::string_view task_id) {
  return ReadTaskRecord<models::ImportResult>(*d_.cache, ctx, TaskResultKey(task_id));
}

Result<std::optional<models::ImportTaskMeta>> importService::GetProgressBar(
    const Context& ctx, std::string_view task_id) {
  auto kept = ReadTaskRecord<models::ImportTaskMeta>(*d_.cache, ctx, TaskMetaKey(task_id));
  if (!kept || *kept) return kept;
  // No longer in memory (expired, or the service started again since): the
  // run's record, where there is one, says how it ended.
  return ProgressOfRecord(ctx, task_id);
}

void importService::SyncDoneWithTimeout(const Context& ctx) {
  sync_done_->SyncDoneWithTimeout(ctx);
}

Result<std::string> importService::ImportLocker(const Context& ctx, std::string_view source_key,
                                                std::string_view task_id) {
  std::string id = task_id.empty() ? utils::NewUUID() : std::string(task_id);
  if (id.empty()) return Fail("new task id failed: the random source failed");
  auto taken = d_.cache->SetIfAbsent(ctx, ImportLockKey(source_key), id, kImportLockTTL);
  if (!taken) return Fail(taken.error());
  if (!*taken) return Fail(errs::NewErrorByMsg(kCodeImportTaskIsRunning, "task is running"));
  return id;
}

Status importService::ReleaseImportLocker(const Context& ctx, std::string_view source_key,
                                          std::string_view task_id) {
  auto deleted = d_.cache->DelIfHolding(ctx, ImportLockKey(source_key), std::string(task_id));
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

Result<po::ImportSettings> importService::getOrInitImportSettings(define::ImportUserSource source) {
  auto vqs = d_.env_manager->IsVQSEnabled(Context::Background());
  if (!vqs) return Fail(vqs.error());
  auto settings = d_.import_settings_dao->GetOrInit(*vqs, source);
  if (!settings) return Fail(settings.error());
  if (!settings->ScheduleImportTaskID.empty() || settings->Options.ScheduleImport <= 0) {
    return settings;
  }
  d_.logger->Infof("init import cron task: {}", settings->Options.ScheduleImport);
  auto task_id = RegisterScheduleImport(*settings);
  if (!task_id) return Fail(task_id.error());
  if (task_id->empty()) return settings;
  settings->ScheduleImportTaskID = *task_id;
  if (auto s = d_.import_settings_dao->SetScheduleTaskID(source, *task_id); !s) {
    // Settings that do not name the task would register a second one at the
    // next look-up, and the source would be imported twice.
    if (auto del = d_.cron_task_service->DelTask(*task_id); !del) {
      d_.logger->Warnf("init import cron task: remove task {}: {}", *task_id, del.error());
    }
    return Fail(s.error());
  }
  return settings;
}

Result<std::string> importService::RegisterScheduleImport(const po::ImportSettings& settings) {
  po::CronExpression when = settings.GetCronExpression(LocalTime(d_.clock->Now()));
  if (when.spec.empty() && when.one_shot == 0) return std::string();
  po::CronTask task;
  task.Type = po::kCronTaskSpec;
  task.Spec = when.spec;
  if (when.one_shot != 0) {
    task.Type = po::kCronTaskOneShot;
    task.Spec = std::to_string(when.one_shot);
  }
  task.Task = std::string(po::kTaskScheduleImport);
  task.Params = db::CipherText(std::to_string(static_cast<int64_t>(settings.Source)));
  auto cell = std::make_shared<CronTaskCell>();
  if (auto s = d_.cron_task_service->SaveTask(task, ScheduleImportCallback(settings.Source, cell));
      !s) {
    return Fail(s.error());
  }
  cell->Set(task);
  return task.UniqueID;
}

CronCallback importService::ScheduleImportCallback(define::ImportUserSource source,
                                                   std::shared_ptr<const CronTaskCell> task) {
  return [this, source, task = std::move(task)]() -> Status {
    po::CronTask t = task->Get();
    d_.logger->Infof("[ScheduleImport] AddTask: {}", CronTaskText(t));
    if (auto s = d_.cron_task_service->UpdateLastExecTime(t.UniqueID); !s) {
      d_.logger->Warnf("[ScheduleImport] AddTask UpdateLastExecTime failed: {}", s.error());
    }
    return ScheduleImport(Context::Background(), source, false);
  };
}

std::shared_ptr<ImportDataSource> importService::DataSource(define::ImportUserSource source) {
  auto it = d_.sources.find(source);
  return it == d_.sources.end() ? nullptr : it->second;
}

Status importService::StartAutoConfirm(const Context& ctx, define::ImportUserSource source,
                                       std::string_view trigger,
                                       const models::ProvisionSettings& options,
                                       ConfirmHandover handover) {
  if (d_.auto_confirm) return d_.auto_confirm(ctx, source, trigger, options, handover.task_id);
  return AutoConfirm(ctx, source, trigger, options, std::move(handover));
}

ImportManagerPtr importService::NewRecorder(std::string task_id, bool confirm) {
  return std::make_shared<importManager>(
      ImportManagerDeps{d_.cache, d_.logger, d_.strategy_manager, d_.clock}, std::move(task_id),
      confirm);
}

Result<std::unique_ptr<ImportService>> NewImportUserService(ImportServiceDeps deps) {
  // Only the environment question can fail the start-up; its answer is not kept.
  if (auto vqs = deps.env_manager->IsVQSEnabled(Context::Background()); !vqs) {
    return Fail(vqs.error());
  }
  std::string token;
  if (auto t = deps.strategy_manager->Strategy().TokenGetStandardAccessToken(); t) {
    token = std::move(*t);
  } else {
    deps.logger->Warnf("Failed to execute strategy for token: {}", t.error());
  }
  rest::CloudApiOptions cloud =
      deps.cloud_api ? *deps.cloud_api : rest::CloudApiOptionsFromProps(*deps.props);
  auto cloud_api = rest::NewStandardCloudAPI(std::move(token), deps.logger, std::move(cloud));
  return std::make_unique<importService>(std::move(deps), std::move(cloud_api));
}

std::shared_ptr<directory::PmInfoProvider> PmInfoProviderOf(
    std::shared_ptr<ImportService> service) {
  return std::dynamic_pointer_cast<importService>(std::move(service));
}

}  // namespace tavix::importer
