// The scheduled import of a source: the guards and the due test in the
// caller's task, then in the background the fetch under the run's record id,
// the wait for it, and the automatic confirm.
#include <fmt/format.h>

#include <chrono>

#include "data/directory/settings.h"
#include "data/po/provision_settings.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/utils/random.h"

namespace tavix::importer {
namespace {

using define::ImportUserSource;

// How long the run waits for its fetch to move on, and how often it looks.
constexpr auto kWaitFetch = std::chrono::seconds(600);
constexpr auto kWaitStep = std::chrono::seconds(1);

constexpr int64_t kRecordRunning = 1;
constexpr int64_t kRecordFailed = 2;

int64_t UnixNow(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

std::string JsonOf(const auto& record) {
  auto text = models::EncodeJSON(record);
  return text ? std::move(*text) : std::string("{}");
}

// The settings record's field values in braces.
std::string SettingsText(const po::ImportSettings& s) {
  return fmt::format("{{{} {} {} {} {}}}", s.Id, static_cast<int64_t>(s.Source),
                     s.Options.ToJson(), s.LastImportTime, s.ScheduleImportTaskID);
}

bool WantsConfirm(const models::ProvisionSettings& o) {
  return o.ConfirmMatchUser == 1 || o.ConfirmPartialUser == 1 || o.ConfirmNewUser == 1 ||
         o.ProfileMaster == 1;
}

// A fetch that did not start, as its progress record shows it: a coded
// error's code and the text of what it wraps, else the text and
// "CODE_DIRECTORY_ERROR".
void WriteFailure(models::ImportTaskMeta& meta, const Error& err) {
  if (auto coded = errs::FindCoded(err)) {
    meta.ErrorCode = coded->GetErrorCode();
    const Error& wrapped = coded->AsError().Find<errs::CodedNode>()->wrapped();
    auto cause = wrapped.Cause();
    meta.Error = cause ? cause->Text() : wrapped.Text();
    return;
  }
  meta.Error = err.Text();
  meta.ErrorCode = std::string(errs::kCodeError);
}

// A failure of the run's own wait or confirm start, as its record shows it:
// a coded error by its code, anything else by its text.
void WriteRunFailure(models::ImportTaskMeta& meta, const Error& err) {
  if (errs::FindCoded(err)) {
    WriteFailure(meta, err);
    return;
  }
  meta.Error = err.Text();
  meta.ErrorCode.clear();
}

}  // namespace

Status importService::ScheduleImport(const Context& ctx, ImportUserSource source, bool force) {
  const auto source_no = static_cast<int64_t>(source);
  logger()->Infof("[ScheduleImport] start: {}", source_no);
  auto activated = d_.cfg->GetDefBool(cfgs::kLdapIsActivated, false);
  if (!activated || !*activated) {
    logger()->Infof("[ScheduleImport] LDAP not activated");
    return Ok();
  }
  if (auto s = Proxy().CheckImportPermission(ctx); !s) {
    logger()->Infof("[ScheduleImport] import permission check failed, skip schedule import: {}",
                    s.error());
    return Ok();
  }
  auto settings = getOrInitImportSettings(source);
  if (!settings) return Fail(settings.error());
  const int64_t now = UnixNow(*clock());
  if (!force && !settings->CheckNeedImport(settings->LastImportTime, now)) {
    logger()->Infof("[ScheduleImport] skip need import: {}, {}", settings->GetIntervalTime(),
                    SettingsText(*settings));
    return Ok();
  }
  // The run counts as a run for the due test whatever its outcome.
  settings->LastImportTime = now;
  if (auto s = d_.idp_dao->UpdateLastSyncTime(ctx); !s) return s;
  // Only the run's own field: a save of the options made meanwhile stays.
  if (auto s = d_.import_settings_dao->SetLastImportTime(source, now); !s) return s;
  settings->Options.ScheduleImportType = "full_import";

  po::ImportRecord record;
  record.UniqueID = utils::NewUUID();
  record.Source = source;
  record.Status = kRecordRunning;
  record.Trigger = std::string(define::kImportTriggerAuto);
  record.Step = define::ImportStep::kStart;
  if (record.UniqueID.empty()) return Fail("new task id failed: the random source failed");
  if (auto s = d_.import_record_dao->Insert(ctx, record); !s) {
    logger()->Warnf("[ScheduleImport] create task failed: {}", s.error());
    return s;
  }
  // A forced run starts from a request, which may end at once.
  StartTask([this, ctx = ctx.WithoutCancel(), source, options = settings->Options,
             record = std::move(record)]() mutable {
    RunScheduledImport(ctx, source, options, std::move(record));
  });
  return Ok();
}

void importService::RunScheduledImport(const Context& ctx, ImportUserSource source,
                                       const po::ImportOptions& options, po::ImportRecord record) {
  model::ImportDataSourceQuery query;
  query.ImportType = "full_import";
  query.Trigger = std::string(define::kImportTriggerAuto);
  query.TaskID = record.UniqueID;
  auto started = StartFetch(ctx, source, query);
  models::ImportTaskMeta meta;
  if (!started) {
    logger()->Warnf("[ScheduleImport] FetchUserBySource err: {}", started.error());
    WriteFailure(meta, started.error());
  } else if (auto done = waitImportTask(record.UniqueID); !done) {
    // A stalled fetch: the run fails with the task's state, and confirms nothing.
    logger()->Warnf("[ScheduleImport] waitImportTask err: {}", done.error());
    WriteRunFailure(meta, done.error());
  } else {
    meta = std::move(*done);
    logger()->Infof("[ScheduleImport] waitImportTask Done: {}", JsonOf(meta));
    if (meta.Error.empty() && meta.ErrorCode.empty()) {
      ConfirmHandover handover{meta.TaskID, (*started)->FailedList()};
      if (auto s = ConfirmScheduled(ctx, source, po::ToProvisionSettings(options),
                                    std::move(handover));
          !s) {
        WriteRunFailure(meta, s.error());
      }
    }
  }
  CloseScheduledImport(ctx, source, options, record, meta);
}

Status importService::ConfirmScheduled(const Context& ctx, ImportUserSource source,
                                       const models::ProvisionSettings& options,
                                       ConfirmHandover handover) {
  logger()->Infof("[ScheduleImport] Sync Done: {}", static_cast<int64_t>(source));
  if (!WantsConfirm(options)) return Ok();
  const std::string key(define::GetSourceKey(source));
  const std::string task_id = handover.task_id;
  // The fetch released the lock when it ended; the confirm holds it from here.
  auto locked = ImportLocker(ctx, key, task_id);
  if (!locked) {
    logger()->Warnf("[ScheduleImport] AutoConfirm err: {}", locked.error());
    return Fail(locked.error());
  }
  if (auto s = StartAutoConfirm(ctx, source, define::kImportTriggerAuto, options,
                                std::move(handover));
      !s) {
    logger()->Warnf("[ScheduleImport] AutoConfirm err: {}", s.error());
    if (auto r = ReleaseImportLocker(ctx, key, task_id); !r) {
      logger()->Warnf("[ScheduleImport] ReleaseImportLocker err: {}", r.error());
    }
    return s;
  }
  return Ok();
}

void importService::CloseScheduledImport(const Context& ctx, ImportUserSource source,
                                         const po::ImportOptions& options,
                                         po::ImportRecord& record,
                                         const models::ImportTaskMeta& meta) {
  if (!meta.Error.empty() || !meta.ErrorCode.empty()) {
    record.Status = kRecordFailed;
    record.Step = define::ImportStep::kDone;
    record.ErrorMsg = meta.ErrorCode.empty() ? meta.Error : meta.ErrorCode;
    if (auto s = d_.import_record_dao->Update(ctx, record); !s) {
      logger()->Warnf("[ScheduleImport] Update err: {}", s.error());
    }
    return;
  }
  model::Entity service;
  service.Type = "service";
  service.DisplayName = "Directory";
  model::Entity directory;
  directory.Type = "ldap";
  directory.DisplayName = std::string(define::GetSourceName(source));
  model::LdapBaseConfig base;
  if (auto found = cfgs::GetJson(*d_.cfg, cfgs::kLdapConfigBase, base); found && *found) {
    directory.DisplayName = std::string(define::LdapImplType(base.LdapImpl).GetName());
  }
  model::Entity schedule;
  schedule.Type = "schedule";
  schedule.DisplayName = options.GetScheduledName();
  d_.system_log->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventImportAuto))
      .Target(service)
      .Target(directory)
      .Target(schedule)
      .EventResultByError(std::nullopt)
      .Post();
}

Result<models::ImportTaskMeta> importService::waitImportTask(const std::string& task_id) {
  clock::SteadyTime deadline = clock()->Steady() + kWaitFetch;
  std::optional<models::ImportTaskMeta> last;
  while (true) {
    auto meta = GetProgressBar(Context::Background(), task_id);
    if (meta && *meta && (*meta)->Finished && (*meta)->Progress >= (*meta)->Total) {
      return std::move(**meta);
    }
    // A fetch that reports progress is waited for, however long it runs.
    if (meta && *meta && (!last || !(**meta == *last))) {
      last = **meta;
      deadline = clock()->Steady() + kWaitFetch;
    }
    if (clock()->Steady() >= deadline) {
      return Fail(Error::Newf("time out: {}", last ? JsonOf(*last) : std::string("no progress")));
    }
    if (auto s = StopCheck(); !s) return Fail(s.error());
    clock()->SleepFor(kWaitStep);
  }
}

}  // namespace tavix::importer
