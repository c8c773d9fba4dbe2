// The confirm run: its start under the source's lock, its context and
// record, and the background run of the nine steps with its way out.
#include <fmt/format.h>

#include <chrono>
#include <iterator>

#include "data/directory/settings.h"
#include "data/po/provision_settings.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "frame/helper/convert.h"
#include "importer/confirm_context.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/log/list_head.h"

namespace tavix::importer {
namespace {

std::vector<std::string> Copy(const models::List<std::string>& list) {
  return list ? *list : std::vector<std::string>{};
}

// How far apart a failed run's record is written again while the database
// is away.
constexpr auto kRecordRetryStep = std::chrono::seconds(1);

// One step of the run.
using Step = void (*)(importService&, const Context&, ImportConfirmContext&);

constexpr Step kSteps[] = {
    collectOtherUsers,         actionNewUsers,   actionMergeUser,
    reactivateDeactivatedUser, actionUpdateUser, deactivateUser,
    updateUserPmInfo,          actionIgnoreUser, doneImportUser,
};

// How a failed run shows its failure: a coded error by its code and reason,
// a code-like text (the safeguard's refusal) as the code, anything else as
// its text under "CODE_DIRECTORY_ERROR". The record keeps the code where
// there is one.
struct ConfirmFailure {
  std::string code;
  std::string text;
  std::string record_msg;
};

ConfirmFailure FailureOf(const Error& err) {
  if (auto coded = errs::FindCoded(err)) {
    std::string code(coded->GetErrorCode());
    return {code, coded->GetReason(), code};
  }
  std::string text = err.Text();
  if (text.starts_with("CODE_DIRECTORY_")) return {text, "", text};
  return {std::string(errs::kCodeError), text, text};
}

}  // namespace

std::string ImportConfirmContext::ToJson() const {
  nlohmann::ordered_json j;
  j["Source"] = static_cast<int64_t>(Source);
  j["PmID"] = PmID;
  j["LdapImpl"] = LdapImpl.String();
  j["options"] = nlohmann::json::parse(models::EncodeJSON(options).value_or("null"));
  j["import_trigger"] = ImportTrigger;
  j["ImportType"] = ImportType;
  j["Error"] = Err ? nlohmann::json(Err->Text()) : nlohmann::json();
  // A run's id lists as their size and first ids only.
  auto head = [](const auto& list) { return fmt::format("{}", log::ListHead(list)); };
  j["all_matching_users"] = AllMatchingUsers;
  j["all_users"] = AllUsers;
  j["exclude_ids"] = head(ExcludeIds);
  j["include_ids"] = head(IncludeIds);
  std::vector<std::string> binds;
  for (const auto& b : BindUsers) binds.push_back(b.ImportUserID + ":" + b.UserID);
  j["BindUsers"] = head(binds);
  j["NewUsers"] = head(NewUsers);
  j["IgnoreUsers"] = head(IgnoreUsers);
  j["UpdateUsers"] = head(UpdateUsers);
  j["Record"] = Record.UniqueID;
  j["TargetGroupID"] = TargetGroupID;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<models::ImportTaskMeta> importService::ImportConfirm(const Context& ctx,
                                                            define::ImportUserSource source,
                                                            models::ConfirmParams params) {
  params.Trigger = std::string(define::kImportTriggerManual);
  return ImportConfirmV2(ctx, source, std::move(params));
}

Result<std::string> importService::TakeConfirmLock(const Context& ctx, std::string_view source_key,
                                                   std::string_view task_id, bool handed_over,
                                                   bool& took) {
  took = false;
  if (handed_over) {
    // The handing task holds the lock under the run's id; it passes on.
    auto holds = d_.cache->RenewIfHolding(ctx, ImportLockKey(source_key), std::string(task_id),
                                          kImportLockTTL);
    if (!holds) return Fail(holds.error());
    if (*holds) return std::string(task_id);
  }
  // A request's task id, or a hand-over whose lock has gone meanwhile: only
  // a free lock is taken.
  auto id = ImportLocker(ctx, source_key, task_id);
  if (id) took = true;
  return id;
}

Result<models::ImportTaskMeta> importService::ImportConfirmV2(const Context& ctx,
                                                              define::ImportUserSource source,
                                                              models::ConfirmParams params) {
  return StartConfirm(ctx, source, std::move(params), nullptr);
}

Status importService::AwaitsConfirm(const Context& ctx, const std::string& task_id) {
  // The answer's message says why, and that a new fetch is needed.
  auto refuse = [&](std::string_view how) {
    const std::string msg =
        fmt::format("the import {} {}: start a new fetch to import again", task_id, how);
    errs::Error refused = errs::NewErrorByMsg(kCodeImportTaskDone, msg);
    refused.SetErrorReason(msg);
    return Fail(refused.AsError());
  };
  auto stored = d_.import_record_dao->Get(ctx, task_id);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    switch ((*stored)->Status) {
      case po::kImportRecordRunning:
        return Ok();
      case po::kImportRecordDone:
        return refuse("has already been confirmed");
      default:
        return refuse(fmt::format("ended failed ({})", (*stored)->ErrorMsg));
    }
  }
  auto fetched = GetProgressBar(ctx, task_id);
  if (!fetched) return Fail(fetched.error());
  if (!*fetched) return refuse("is unknown");
  const models::ImportTaskMeta& m = **fetched;
  if (!m.Error.empty() || !m.ErrorCode.empty()) {
    return refuse(fmt::format("ended failed ({})", m.ErrorCode.empty() ? m.Error : m.ErrorCode));
  }
  // A confirm's own progress record has a record of its own (above); a
  // fetch that handed its users over is confirmed by that hand-over.
  if (m.Confirm || !m.Finished) return refuse("is no fetch awaiting its confirm");
  return Ok();
}

Result<models::ImportTaskMeta> importService::StartConfirm(const Context& ctx,
                                                           define::ImportUserSource source,
                                                           models::ConfirmParams params,
                                                           const ConfirmHandover* handover) {
  const std::string_view name = define::GetSourceName(source);
  d_.logger->Infof("[ImportConfirm] Source: {}, trigger: {}, {}", name, params.Trigger,
                   models::EncodeJSON(params).value_or(""));
  const std::string key(define::GetSourceKey(source));
  bool took = false;
  auto task_id = TakeConfirmLock(ctx, key, handover ? handover->task_id : params.TaskID,
                                 handover != nullptr, took);
  if (!task_id) return Fail(task_id.error());

  // A request continues only a run that awaits its confirm; the record of
  // one that ended stays as it ended.
  if (!handover && !params.TaskID.empty()) {
    if (auto awaits = AwaitsConfirm(ctx, *task_id); !awaits) {
      if (took) {
        if (auto s = ReleaseImportLocker(ctx, key, *task_id); !s) {
          d_.logger->Warnf("[ImportConfirm] release lock: {}, err: {}", name, s.error());
        }
      }
      return Fail(awaits.error());
    }
  }
  auto c =
      std::make_shared<ImportConfirmContext>(initConfirmContext(ctx, source, params, *task_id));
  if (!c->Err && handover && !handover->fetch_failures.empty()) {
    c->FetchFailures = handover->fetch_failures;
    c->importManager->SeedFailures(c->FetchFailures);
  }
  if (c->Err) {
    if (took) {
      if (auto s = ReleaseImportLocker(ctx, key, *task_id); !s) {
        d_.logger->Warnf("[ImportConfirm] release lock: {}, err: {}", name, s.error());
      }
    }
    return Fail(*c->Err);
  }
  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("[ImportConfirm] initConfirmContext: {}, {}", name, c->ToJson());
  }
  c->importManager->KeepLock(key);
  c->importManager->Record(std::nullopt);
  models::ImportTaskMeta meta = c->importManager->Meta();
  // The run outlives the request: it goes on when the caller goes away.
  StartTask([this, c, key, ctx = ctx.WithoutCancel()] { RunConfirm(ctx, key, *c); });
  return meta;
}

ImportConfirmContext importService::initConfirmContext(const Context& ctx,
                                                       define::ImportUserSource source,
                                                       const models::ConfirmParams& params,
                                                       const std::string& task_id) {
  ImportConfirmContext c;
  c.importManager = NewRecorder(task_id, true);
  c.RecordStore = d_.import_record_dao;
  c.Source = source;
  c.Actor.Type = "directory";
  c.Actor.Meta = utils::Meta{};
  c.ImportTrigger = params.Trigger;
  c.ImportType = params.ImportType;
  c.AllMatchingUsers = params.AllMatchingUsers;
  c.AllUsers = params.AllUsers;
  c.ExcludeIds = Copy(params.ExcludeIds);
  c.IncludeIds = Copy(params.IncludeIds);
  if (params.BindUsers) {
    for (const auto& b : *params.BindUsers) {
      if (b) c.BindUsers.push_back(*b);
    }
  }
  c.NewUsers = strings::PackedList(Copy(params.NewUsers));
  c.IgnoreUsers = strings::PackedList(Copy(params.IgnoreUsers));
  c.UpdateUsers = strings::PackedList(Copy(params.UpdateUsers));
  c.TargetGroupID = params.GroupID;

  model::LdapBaseConfig base;
  if (auto found = cfgs::GetJson(*d_.cfg, cfgs::kLdapConfigBase, base); found && *found) {
    c.PmID = base.AgentId;
    c.LdapImpl = define::LdapImplType(base.LdapImpl);
  }

  auto stored = d_.import_record_dao->Get(ctx, task_id);
  if (!stored) {
    c.Err = stored.error();
    return c;
  }
  bool inserted = false;
  if (*stored) {
    c.Record = std::move(**stored);
  } else {
    c.Record.UniqueID = task_id;
    c.Record.Source = source;
    c.Record.Status = po::kImportRecordRunning;
    c.Record.Trigger = params.Trigger;
    c.Record.Step = define::ImportStep::kStart;
    if (auto s = d_.import_record_dao->Insert(ctx, c.Record); !s) {
      c.Err = s.error();
      return c;
    }
    inserted = true;
  }

  if (params.Options) {
    c.options = *params.Options;
  } else {
    auto settings = getOrInitImportSettings(source);
    if (!settings) {
      c.Err = settings.error();
      return c;
    }
    c.options = po::ToProvisionSettings(settings->Options);
    if (inserted) {
      // Only the run's own field: a save of the options made meanwhile stays.
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(d_.clock->Now().time_since_epoch())
              .count();
      if (auto s = d_.import_settings_dao->SetLastImportTime(source, now); !s) {
        c.Err = s.error();
        return c;
      }
    }
  }
  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("[ImportConfirm] initConfirmContext: {}", c.ToJson());
  }
  return c;
}

void importService::RunConfirm(const Context& ctx, const std::string& source_key,
                               ImportConfirmContext& c) {
  const std::string_view name = define::GetSourceName(c.Source);
  bool all = true;
  for (size_t k = 0; k < std::size(kSteps); ++k) {
    if (auto s = StopCheck(); !s) c.Err = s.error();
    if (!c.Err) kSteps[k](*this, ctx, c);
    if (c.Err) {
      d_.logger->Warnf("[ImportConfirm] action failed: {}, err: {}", name, c.Err->Text());
      all = false;
      break;
    }
    // From the first step that acts on, the record keeps what the run did
    // so far (the selection's plan before it).
    if (k > 0 && k + 1 < std::size(kSteps)) KeepRecord(c);
  }
  if (all) d_.logger->Infof("[ImportConfirm] Done: {}", c.ConfirmResults.size());

  if (c.Err) {
    ConfirmFailure failure = FailureOf(*c.Err);
    c.importManager->UpdateMeta([&](models::ImportTaskMeta& m) {
      m.Error = failure.text;
      m.ErrorCode = failure.code;
    });
    c.Record.ErrorMsg = failure.record_msg;
    c.Record.Status = po::kImportRecordFailed;
    closeFailedRun(*this, ctx, c, failure.record_msg);
  }
  c.importManager->Done();
  if (c.Err) {
    // A run that failed because the database went away says so once it is
    // back: the record is written again for as long as the service runs (a
    // record still running at the next start is failed then).
    for (;;) {
      auto s = d_.import_record_dao->Finish(ctx, c.Record);
      if (s) break;
      d_.logger->Warnf("[ImportConfirm] Update Record: {}, err: {}", name, s.error());
      if (!StopCheck()) break;
      d_.clock->SleepFor(kRecordRetryStep);
    }
  }
  if (auto s = ReleaseImportLocker(ctx, source_key, c.importManager->TaskID()); !s) {
    d_.logger->Warnf("[ImportConfirm] release lock: {}, err: {}", name, s.error());
  }
}

Status importService::AutoConfirm(const Context& ctx, define::ImportUserSource source,
                                  std::string_view trigger,
                                  const models::ProvisionSettings& options,
                                  ConfirmHandover handover) {
  d_.logger->Infof("[AutoConfirm] start: {}, {}, {}", static_cast<int64_t>(source),
                   handover.task_id, models::EncodeJSON(options).value_or(""));
  models::ConfirmParams params;
  params.Options = options;
  params.Trigger = std::string(trigger);
  params.TaskID = handover.task_id;
  params.ImportType = options.ScheduleImportType;
  params.AllMatchingUsers = true;
  params.AllUsers = true;
  auto meta = StartConfirm(ctx, source, std::move(params), &handover);
  d_.logger->Infof("[ScheduleImport] Confirm Done: {}", static_cast<int64_t>(source));
  if (!meta) return Fail(meta.error());
  return Ok();
}

Result<std::optional<po::ImportRecord>> importService::GetLastImportRecord(const Context& ctx) {
  return d_.import_record_dao->GetLast(ctx);
}

}  // namespace tavix::importer
