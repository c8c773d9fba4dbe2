// The import records and log lines as the console lists them, and the profile
// master that imported, SCIM and sign-on users are attached to.
#include <chrono>
#include <set>
#include <unordered_map>

#include "directory/codes.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/strings/upper_case.h"

namespace tavix::importer {
namespace {

// The properties key that names the profile master by its directory kind.
constexpr std::string_view kPropVqsEnable = "vqs.enable";

// The cast drops the fraction of a second, so a time 1.9 s after the epoch is listed as 1.
int64_t UnixSeconds(const po::Time& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The source goes out as its key text and the step as a plain number; ErrorMsg is passed on as
// stored, whereas LogItem translates its message.
models::ImportRecordPageItem RecordItem(const po::ImportRecord& r) {
  models::ImportRecordPageItem item;
  item.UniqueID = r.UniqueID;
  item.Source = std::string(define::GetSourceKey(r.Source));
  item.Status = r.Status;
  item.Step = static_cast<int64_t>(r.Step);
  item.Trigger = r.Trigger;
  item.ErrorMsg = r.ErrorMsg;
  item.CreatedAt = UnixSeconds(r.CreatedAt);
  item.OverImportNum = r.OverImportNum;
  item.MergeUserNum = r.MergeUserNum;
  item.UpdateUserNum = r.UpdateUserNum;
  item.NewUserNum = r.NewUserNum;
  item.IgnoreUserNum = r.IgnoreUserNum;
  item.DeactivateUserNum = r.DeactivateUserNum;
  return item;
}

models::ImportLogPageItem LogItem(const po::ImportLog& l) {
  models::ImportLogPageItem item;
  item.UniqueID = l.UniqueID;
  item.Source = std::string(define::GetSourceKey(l.Source));
  item.UserID = l.UserID;
  item.RecordID = l.RecordID;
  item.ImportUserID = l.ImportUserID;
  item.Action = l.Action;
  item.Trigger = l.Trigger;
  item.FirstName = l.FirstName.String();
  item.LastName = l.LastName.String();
  item.Email = l.Email.String();
  // The stored message passes through ImportErrorMsg here, so the console gets that function's
  // answer rather than the raw column.
  item.Msg = ImportErrorMsg(l.Msg.String());
  item.CreatedAt = UnixSeconds(l.CreatedAt);
  return item;
}

// The user source whose key is the system key in upper case; -1 for none.
define::ImportUserSource SourceOfSystemKey(std::string_view system_key) {
  // The comparison below is exact and only the argument is raised to upper case, so a table key
  // must itself be in upper case to match.
  std::string key = strings::ToUpperSimple(system_key);
  for (const auto& e : define::ImportUserSources()) {
    if (e.key == key) return e.source;
  }
  return static_cast<define::ImportUserSource>(-1);
}

// One page of stored rows as the console lists them: the store's page of
// `query`'s source and page (with the filters already in `q`), the page's
// numbers and every row as `to_item` makes it; an empty page has an empty
// list of items.
template <typename Item, typename Dao, typename DaoQuery, typename Query, typename ToItem>
Result<ImportPage<Item>> ReadPage(const Context& ctx, Dao& dao, DaoQuery q, const Query& query,
                                  ToItem to_item) {
  // These two assignments overwrite whatever the caller put in `q` for source and page; `q` is a
  // copy, so the caller's own filters stay untouched.
  q.Source = query.Source;
  q.Page = query.PageQuery;
  auto found = dao.GetPage(ctx, q);
  if (!found) return Fail(found.error());
  ImportPage<Item> out;
  out.page = found->page.value_or(model::PageResult{});
  // A successful answer has its list set even without rows; ImportLogs relies on this when it
  // dereferences `items` unchecked.
  out.items.emplace();
  out.items->reserve(found->rows.size());
  for (const auto& row : found->rows) out.items->push_back(to_item(row));
  return out;
}

}  // namespace

Result<ImportPage<models::ImportRecordPageItem>> importService::ImportRecords(
    const Context& ctx, const model::ImportRecordQuery& query) {
  dao::ImportRecordQuery q;
  q.Trigger = query.Trigger;
  q.Status = query.Status;
  // Each run shows its own code: a failed fetch has a record of its own.
  return ReadPage<models::ImportRecordPageItem>(ctx, *d_.import_record_dao, std::move(q), query,
                                                RecordItem);
}

// GetProgressBar falls back to this when the cache has no entry for the task. It rebuilds a
// finished progress record from the stored run; nothing is answered without a record store,
// without a record, or while the run is still marked as running. Only a failed read is an error.
Result<std::optional<models::ImportTaskMeta>> importService::ProgressOfRecord(
    const Context& ctx, std::string_view task_id) {
  if (!d_.import_record_dao) return std::optional<models::ImportTaskMeta>();
  auto stored = d_.import_record_dao->Get(ctx, task_id);
  if (!stored) return Fail(stored.error());
  // A run still running publishes its own progress record.
  if (!*stored || (*stored)->Status == po::kImportRecordRunning) {
    return std::optional<models::ImportTaskMeta>();
  }
  const po::ImportRecord& r = **stored;
  models::ImportTaskMeta m;
  m.TaskID = r.UniqueID;
  m.Confirm = true;
  m.Finished = true;
  // Progress and total are both set to this sum, so the two agree: 3 new, 2 merged, 4 updated and
  // 1 ignored give 10 of 10. Deactivated users and the over-import count are left out.
  m.Success = r.NewUserNum + r.MergeUserNum + r.UpdateUserNum + r.IgnoreUserNum;
  m.Progress = m.Success;
  m.Total = m.Success;
  if (r.Status == po::kImportRecordFailed) {
    m.Error = r.ErrorMsg;
    // The record has one text column for both code and message.
    // "CODE_DIRECTORY_IMPORT_INTERRUPTED" fills both fields as it is; a text such as "read timed
    // out" stays in Error and gets the general code.
    m.ErrorCode = r.ErrorMsg.starts_with("CODE_") ? r.ErrorMsg : std::string(errs::kCodeError);
  }
  return std::optional<models::ImportTaskMeta>(std::move(m));
}

void importService::RecordFailedFetch(const Context& ctx, define::ImportUserSource source,
                                      const std::string& trigger,
                                      const models::ImportTaskMeta& meta) {
  if (!d_.import_record_dao) return;
  auto stored = d_.import_record_dao->Get(ctx, meta.TaskID);
  // A record already stored under this task id is kept as it is, so a second call neither
  // overwrites it nor inserts a duplicate.
  if (stored && *stored) return;
  po::ImportRecord r;
  r.UniqueID = meta.TaskID;
  r.Source = source;
  r.Status = po::kImportRecordFailed;
  r.Trigger = trigger;
  r.Step = define::ImportStep::kDone;
  // The code is stored rather than the message, which lets ProgressOfRecord hand it back as
  // ErrorCode when it starts with "CODE_".
  r.ErrorMsg = meta.ErrorCode;
  // Nothing reached the platform: every count of what the run did is 0.
  Status written = stored ? d_.import_record_dao->Insert(ctx, r) : Fail(stored.error());
  // `written` holds the look-up's error when that failed, in which case no insert was tried, or
  // else the insert's own. Either is only logged, as the caller gets no status.
  if (!written) d_.logger->Warnf("[importData] record of the failed fetch: {}", written.error());
}

Result<ImportPage<models::ImportLogPageItem>> importService::ImportLogs(
    const Context& ctx, const model::ImportLogQuery& query) {
  dao::ImportLogQuery q;
  q.RecordID = query.RecordID;
  q.Key = query.Key;
  q.Trigger = query.Trigger;
  q.Action = query.Action;
  auto out =
      ReadPage<models::ImportLogPageItem>(ctx, *d_.import_log_dao, std::move(q), query, LogItem);
  // A failed or empty page returns here, which spares the call to the user platform.
  if (!out || out->items->empty()) return out;

  gateway::StringList ids;
  std::set<std::string> seen;
  for (const auto& item : *out->items) {
    // Rows without a user are skipped and repeated users asked for once: "a", "", "a", "b" asks
    // for "a" and "b", in order of first appearance.
    if (!item.UserID.empty() && seen.insert(item.UserID).second) ids.push_back(item.UserID);
  }
  auto users = Proxy().ListUserByIDs(ids);
  // A failed look-up fails the whole page, not just its avatars.
  if (!users) return Fail(users.error());
  std::unordered_map<std::string, std::string> avatars;
  if (*users && (*users)->Users) {
    for (const auto& u : *(*users)->Users) avatars.insert_or_assign(u.UserId, u.Avatar);
  }
  for (auto& item : *out->items) {
    // A user the platform did not return leaves the row's avatar at its default.
    if (auto it = avatars.find(item.UserID); it != avatars.end()) item.Avatar = it->second;
  }
  return out;
}

Result<model::LdapBaseConfig> importService::getPmConfig() {
  model::LdapBaseConfig base;
  auto found = cfgs::GetJson(*d_.cfg, cfgs::kLdapConfigBase, base);
  // A failed read and an absent configuration give the same "not registered" error.
  if (!found || !*found) {
    return Fail(errs::NewErrorByMsg(directory::kCodeNotRegistered, "not registered"));
  }
  return base;
}

// An activated LDAP configuration takes precedence; otherwise the last identity provider row
// decides. Either way the answer is built anew on each call and then stored in the configuration.
Result<model::ProfileMasterInfo> importService::GetPmInfo(const Context& ctx, const std::string&) {
  auto activated = d_.cfg->GetDefBool(cfgs::kLdapIsActivated, false);
  if (!activated) return Fail(errs::NewError(directory::kCodeDB, activated.error()));
  models::ProfileMasterInfo info;
  model::ProfileMasterInfo out;
  if (*activated) {
    auto base = getPmConfig();
    if (!base) return Fail(base.error());
    auto last = GetLastImportSettings(ctx);
    if (!last) return Fail(last.error());
    // This comes from the import settings GetLastImportSettings returns, and is 0 when there are
    // none.
    info.DelegateAuth = *last ? (*last)->Options.DelegateAuth : 0;
    info.ID = base->AgentId;
    define::LdapImplType kind(base->LdapImpl);
    info.Name = d_.props->GetBool(kPropVqsEnable) ? kind.String() : std::string(kind.GetName());
    out.Source = kind.GetSource();
  } else {
    auto row = d_.idp_dao->GetLast(ctx);
    // A failed read is the store's trouble, not a missing directory.
    if (!row) return Fail(errs::NewError(directory::kCodeDB, row.error()));
    if (!*row) {
      return Fail(errs::NewErrorByMsg(directory::kCodeLdapDeactivated, "directory not activated"));
    }
    const po::IdpPO& idp = **row;
    info.ID = idp.UniqueID;
    info.DelegateAuth = 1;
    // Both names are matched exactly, in lower case, and get a fixed display name. Any other row
    // shows its own name and takes its source from SourceOfSystemKey, which can be -1 without
    // failing the call.
    if (idp.SystemKey == "office365") {
      info.Name = std::string(define::kLdapImplEntraID);
      out.Source = define::ImportUserSource::kEntraID;
    } else if (idp.SystemKey == "google") {
      info.Name = std::string(define::kLdapImplGoogleLdap);
      out.Source = define::ImportUserSource::kGsuite;
    } else {
      info.Name = idp.Name;
      out.Source = SourceOfSystemKey(idp.SystemKey);
    }
  }
  info.Status = 1;
  out.Info = std::move(info);
  // A failed store is only logged, since the answer is already complete; the optional holds a
  // copy, so `out` can still be returned.
  if (auto s = cfgs::SetJson(*d_.cfg, cfgs::kIdpPmInfo, std::optional(out)); !s) {
    d_.logger->Warnf("[GetPmInfo] store {}: {}", cfgs::kIdpPmInfo.Text(), s.error());
  }
  return out;
}

Result<models::ProfileMasterInfo> importService::GetPmInfo(const Context& ctx,
                                                           std::string_view pm_id) {
  // The conversion to std::string selects the other overload; passing the view itself would call
  // this method again without end.
  auto info = GetPmInfo(ctx, std::string(pm_id));
  if (!info) return Fail(info.error());
  return info->Info.value_or(models::ProfileMasterInfo{});
}

Status FailInterruptedRuns(const Context& ctx, dao::ImportRecordDao& records, log::Logger& logger) {
  auto failed = records.FailRunning(ctx, kCodeImportInterrupted);
  if (!failed) return Fail(failed.error());
  // The count is logged only when some run was failed, so an ordinary start stays silent.
  if (*failed > 0) logger.Warnf("[ImportRecord] runs interrupted by the last stop: {}", *failed);
  return Ok();
}

}  // namespace tavix::importer
