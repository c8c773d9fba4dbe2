// The fetch task: counts a source's users, reads them page by page, stages
// each page, treats the staged users the source no longer returns and hands
// over to the automatic confirm.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "data/po/provision_settings.h"
#include "directory/previous_user_id.h"
#include "importer/confirm_pages.h"
#include "importer/import_service_impl.h"
#include "importer/re_key.h"
#include "importer/sync_job.h"
#include "lib/errors/errs.h"
#include "lib/mask/json_string_mask.h"
#include "lib/strings/ascii.h"
#include "lib/strings/packed.h"
#include "lib/utils/page_trim.h"
#include "lib/utils/text.h"

namespace tavix::importer {
namespace {

using define::ImportUserSource;

constexpr int64_t kPageSize = 1000;
constexpr int64_t kCloudPageSize = 500;
// Pages staged at once: each page is a look-up, a COPY and a commit, which
// the database serves faster side by side than one after the other.
constexpr size_t kPagesInFlight = 3;
// A fetch that writes at least this many rows renews the table's statistics.
constexpr int64_t kRenewStatisticsAfter = 1000;
// A cursor source that has not ended after this many pages is taken as
// looping.
constexpr int64_t kMaxCursorPages = 100000;
constexpr std::string_view kCursor = "cursor";

bool IsCloudSource(ImportUserSource source) {
  return source == ImportUserSource::kGsuite || source == ImportUserSource::kEntraID;
}

std::string JsonOf(const auto& record) {
  auto text = models::EncodeJSON(record);
  return text ? std::move(*text) : std::string("{}");
}

// Why a step failed, as the progress record shows it.
struct StepFailure {
  std::string_view message;  // the log line, the error follows it
  Error error;
  bool coded = false;  // a coded error's code and reason go into the record
};

// One run of the fetch task; lives on the task's thread.
class FetchRun {
 public:
  FetchRun(importService& svc, Context ctx, ImportUserSource source,
           model::ImportDataSourceQuery query, std::shared_ptr<ImportDataSource> data,
           ImportManagerPtr recorder)
      : svc_(svc),
        ctx_(std::move(ctx)),
        source_(source),
        query_(std::move(query)),
        data_(std::move(data)),
        recorder_(std::move(recorder)),
        log_(svc.logger()),
        page_(std::max<size_t>(1, svc.deps().staged_page)) {}

  void Run() {
    bool handed_over = false;
    if (auto failure = Steps(handed_over)) Record(*failure);
    Finish(handed_over);
  }

 private:
  // The eight steps; a failure ends them. `handed_over` is set once the
  // automatic confirm took the lock.
  std::optional<StepFailure> Steps(bool& handed_over) {
    if (auto s = svc_.checkCanImport(ctx_); !s) {
      return StepFailure{"[importData] checkCanImport err: ", s.error(), true};
    }
    if (auto f = MirrorGroups()) return f;

    auto count = data_->Count(ctx_, query_);
    if (!count) return StepFailure{"[importData] Count err: ", count.error(), true};
    const int64_t page_size = IsCloudSource(source_) ? kCloudPageSize : kPageSize;
    if (IsCloudSource(source_)) {
      auto now =
          std::chrono::duration_cast<std::chrono::seconds>(svc_.clock()->Now().time_since_epoch())
              .count();
      if (auto s = svc_.deps().cfg->SetInt64(cfgs::kCloudDirectoryLastImportedAt, now); !s) {
        log_->Warnf("[importData] set last imported at: {}", s.error());
      }
    }
    recorder_->UpdateMeta([&](models::ImportTaskMeta& m) { m.Total = *count; });
    model::DirectoryImportStats stats;
    stats.Total = *count;
    svc_.Proxy().UserUpdateImportStats(Context::Background(), stats);
    const int64_t pages = (*count + page_size - 1) / page_size;
    log_->Infof("[importData] start: source {}, total: {}", static_cast<int64_t>(source_), *count);
    recorder_->Record(std::nullopt);

    auto job_ctx = GetSyncJobContext(svc_, query_.ImportType, source_);
    if (!job_ctx) {
      return StepFailure{"[importData] GetSyncJobContext err: ", job_ctx.error(), false};
    }
    log_->Infof("[importData] start init job ctx done: source {}", static_cast<int64_t>(source_));
    if (source_ == ImportUserSource::kLdap || source_ == ImportUserSource::kAd) {
      auto previous = directory::ReadPreviousUserId(*svc_.deps().cfg);
      if (!previous) {
        return StepFailure{"[importData] previous user identifier err: ", previous.error(), false};
      }
      renamed_from_ = std::move(*previous);
    }

    if (auto f = ReadPages(*job_ctx, page_size, pages)) return f;
    if (auto f = TreatGoneUsers(**job_ctx)) return f;
    if (written_ > renewed_at_) RenewStatistics();
    if (renewing_.valid()) renewing_.get();
    handed_over = HandOver(**job_ctx);
    return std::nullopt;
  }

  std::optional<StepFailure> MirrorGroups() {
    auto saved = svc_.Proxy().SaveImportGroup(ctx_, query_);
    if (!saved) return StepFailure{"[importData] saveImportGroup err: ", saved.error(), true};
    if (!*saved || !(*saved)->ToDel || (*saved)->ToDel->empty()) return std::nullopt;
    if (auto s = svc_.deps().directory_service->RemoveGroupFromImportScope(ctx_, *(*saved)->ToDel);
        !s) {
      return StepFailure{"[importData] RemoveGroupFromImportScope err: ", s.error(), true};
    }
    return std::nullopt;
  }

  // Pages are staged each on a thread of its own, up to kPagesInFlight at
  // once (a page holds other users than the pages before it: ids seen are
  // skipped); their outcomes are recorded in page order as they end. Every
  // way out records the pages in flight.
  std::optional<StepFailure> ReadPages(const SyncJobContextPtr& job_ctx, int64_t page_size,
                                       int64_t pages) {
    auto failure = ReadEachPage(job_ctx, page_size, pages);
    while (!writing_.empty()) SettlePage();
    return failure;
  }

  // Records the outcomes of the oldest page in flight, if any, when it ends
  // (a staging that threw throws here).
  void SettlePage() {
    if (writing_.empty()) return;
    std::future<StagedPage> oldest = std::move(writing_.front());
    writing_.pop_front();
    StagedPage staged = oldest.get();
    for (const models::ImportResultUser& result : staged.results) recorder_->Record(result);
    written_ += staged.written;
    staged = {};
    // The page's buffers were freed on the heaps of several threads.
    trim_.PageDone();
    if (written_ >= renew_at_) RenewStatistics();
    if (log_->Enabled(log::Level::kInfo)) {
      log_->Infof("[importData] end: {}", JsonOf(recorder_->Meta()));
    }
  }

  std::optional<StepFailure> ReadEachPage(const SyncJobContextPtr& job_ctx, int64_t page_size,
                                          int64_t pages) {
    model::NextPager pager;
    pager.PageSize = page_size;
    std::unordered_set<std::string> tokens;
    for (int64_t index = 0;; ++index) {
      if (auto s = svc_.StopCheck(); !s) {
        return StepFailure{"[importData] FetchByPage err: ", s.error(), false};
      }
      const bool cursor = pager.NextType == kCursor;
      if (!cursor && index >= pages) break;
      if (cursor && index >= kMaxCursorPages) {
        return StepFailure{"[importData] FetchByPage err: ",
                           Error::Newf("the source did not end after {} pages", index), false};
      }
      pager.PageNum = index;
      auto users = data_->FetchByPage(ctx_, query_, pager);
      if (!users) return StepFailure{"[importData] FetchByPage err: ", users.error(), false};
      log_->Infof("[importData] FetchByPage users: {}", users->size());
      TakeUnseen(pager);

      std::vector<model::ImportUserDTO> page;
      page.reserve(users->size());
      // A second entry with an identifier already read is not staged: it
      // fails, named with both entries, so that nobody is dropped unseen.
      std::vector<models::ImportResultUser> twins;
      for (model::ImportUserDTO& user : *users) {
        if (auto first = seen_.find(user.ID); first != seen_.end()) {
          HoldOldRow(user, {});
          twins.push_back(Twin(user, first->second));
          continue;
        }
        auto kept = seen_.emplace(seen_texts_.Keep(user.ID), seen_texts_.Keep(EntryName(user)));
        HoldOldRow(user, kept.first->first);
        page.push_back(std::move(user));
      }
      users->clear();
      users->shrink_to_fit();
      if (writing_.size() >= kPagesInFlight) SettlePage();
      writing_.push_back(std::async(
          std::launch::async, [job_ctx, p = std::move(page), twins = std::move(twins)]() mutable {
            StagedPage staged;
            staged.results = StagePage(*job_ctx, std::move(p), &staged.written);
            staged.results.insert(staged.results.end(), std::make_move_iterator(twins.begin()),
                                  std::make_move_iterator(twins.end()));
            return staged;
          }));
      if (pager.NextType == kCursor) {
        if (pager.NextPageToken.empty()) break;
        // A token seen before would read the same pages again, forever.
        if (!tokens.insert(pager.NextPageToken).second) {
          return StepFailure{
              "[importData] FetchByPage err: ",
              Error::Newf("the source repeated the page token of page {}", index + 1), false};
        }
      }
    }
    return std::nullopt;
  }

  // The parts of the directory the source could not show: the users stored
  // at or under them are not gone in this run.
  void TakeUnseen(model::NextPager& pager) {
    if (pager.Unseen.empty()) return;
    log_->Infof("[importData] referrals: {}", pager.Unseen.size());
    for (std::string& dn : pager.Unseen) {
      log_->Infof("[importData] referral {}: users at or under it are kept",
                  mask::MaskJsonString(dn));
      std::string key = strings::AsciiLower(utils::TrimSpace(dn));
      if (!key.empty()) unseen_.push_back(std::move(key));
    }
    pager.Unseen.clear();
  }

  // Whether a stored DN lies at or under one of the referrals.
  bool Unseen(std::string_view dn) const {
    if (unseen_.empty() || dn.empty()) return false;
    const std::string key = strings::AsciiLower(utils::TrimSpace(dn));
    for (const std::string& ref : unseen_) {
      if (key == ref) return true;
      if (key.size() > ref.size() && key.ends_with(ref) &&
          key[key.size() - ref.size() - 1] == ',') {
        return true;
      }
    }
    return false;
  }

  // A table that a fetch filled is no longer what the planner last measured
  // (an empty one, for a first fetch): each page's look-up, and after the
  // fetch the confirm's statements, would read all of the source's rows.
  // The statistics are renewed each time the rows written have doubled,
  // and once more before the hand-over if rows were written since: a fetch
  // that changed nothing (an unchanged directory read again) renews nothing.
  // A failure costs speed only.
  void RenewStatistics() {
    if (written_ < kRenewStatisticsAfter) return;
    renew_at_ = 2 * written_;
    renewed_at_ = written_;
    // On a thread of its own, one renewal at a time: sampling a large table
    // takes the database a while, and the pages go on meanwhile.
    if (renewing_.valid()) renewing_.get();
    renewing_ = std::async(std::launch::async, [this] {
      if (auto s = svc_.deps().import_user_dao->Analyze(ctx_); !s) {
        log_->Warnf("[importData] analyze: {}", s.error());
      }
    });
  }

  // The DN the source gives an entry; empty when it gives none.
  static std::string DnOf(const model::ImportUserDTO& user) {
    if (user.Attribute) {
      if (auto it = user.Attribute->find("dn");
          it != user.Attribute->end() && it->second.IsString()) {
        return it->second.AsString();
      }
    }
    return {};
  }

  // How an entry is named in a failure: its DN where the source gives one.
  static std::string EntryName(const model::ImportUserDTO& user) {
    std::string dn = DnOf(user);
    return dn.empty() ? user.Email : dn;
  }

  // After a change of the identifier attribute: the row a returned entry
  // held under its old id is not gone, whatever becomes of the entry
  // (`id`: the entry's new id as kept, empty for a second entry of it).
  void HoldOldRow(const model::ImportUserDTO& user, std::string_view id) {
    if (!renamed_from_) return;
    if (!user.PreviousID.empty()) {
      const std::string_view previous = seen_texts_.Keep(user.PreviousID);
      held_.insert(previous);
      if (!id.empty()) previous_.emplace(id, previous);
      return;
    }
    if (std::string key = PersonKey(DnOf(user), user.Email); !key.empty()) {
      held_people_.insert(seen_texts_.Keep(key));
    }
  }

  // The failed result of an entry whose identifier an earlier entry carries.
  static models::ImportResultUser Twin(const model::ImportUserDTO& user, std::string_view first) {
    models::ImportResultUser r;
    r.ThirdUserID = user.ID;
    r.Email = user.Email;
    r.FirstName = user.FirstName;
    r.LastName = user.LastName;
    r.FailMsg = fmt::format("the unique identifier {} of {} is already that of {}", user.ID,
                            EntryName(user), first);
    return r;
  }

  // Only after every page was read and every job recorded: a user is gone
  // when the source returned no user with its id in this task, and no
  // fetched user took its row over under a new id.
  std::optional<StepFailure> TreatGoneUsers(const SyncJobContext& job_ctx) {
    constexpr std::string_view kMessage = "[importData] importEngine err: ";
    // Every user recorded, a success or a failure, is one the source
    // returned: the ids seen are the ids recorded.
    // The source's ids are read a page at a time; only the gone ones are kept.
    dao::ImportUserQuery q;
    q.Source = source_;
    std::vector<std::string> gone;
    auto read = ForEachRefPage(*svc_.deps().import_user_dao, std::move(q), page_,
                               [&](std::vector<dao::ImportUserRef>& refs) {
                                 for (auto& r : refs) {
                                   if (!seen_.contains(r.ThirdPartyID))
                                     gone.push_back(std::move(r.ThirdPartyID));
                                 }
                                 return true;
                               });
    if (!read) return StepFailure{kMessage, read.error(), false};
    // Rows that a fetched user takes over under its new id, or held under
    // its old one, are not gone.
    Renaming renaming;
    if (renamed_from_) {
      renaming.previous_of = [&](std::string_view id) -> std::string_view {
        auto it = previous_.find(id);
        return it == previous_.end() ? std::string_view() : it->second;
      };
      renaming.held = [&](const po::ImportUser& row) {
        return held_.contains(row.ThirdPartyID) ||
               held_people_.contains(PersonKey(StoredDn(row), row.Email.String()));
      };
    }
    auto re_keyed = ReKeyGoneRows(
        job_ctx, ctx_, gone, [&](const std::string& id) { return seen_.contains(id); }, renaming);
    if (!re_keyed) return StepFailure{kMessage, re_keyed.error(), false};
    log_->Infof("[importData] reKeyIDs: {}", re_keyed->re_keyed);
    if (re_keyed->held > 0) {
      log_->Infof("[importData] rows kept under the old identifier: {}", re_keyed->held);
    }
    written_ += static_cast<int64_t>(re_keyed->re_keyed);
    recorder_->Refail(re_keyed->failed);
    std::erase_if(gone, [&](const std::string& id) { return re_keyed->kept.contains(id); });
    log_->Infof("[importData] needDelIDs: {}", gone.size());
    written_ += static_cast<int64_t>(gone.size());
    const bool profile_master = job_ctx.Options.ProfileMaster == 1;
    for (size_t at = 0; at < gone.size(); at += page_) {
      std::vector<std::string> chunk(
          gone.begin() + static_cast<std::ptrdiff_t>(at),
          gone.begin() + static_cast<std::ptrdiff_t>(std::min(at + page_, gone.size())));
      if (auto s = TreatGoneChunk(std::move(chunk), profile_master); !s) {
        return StepFailure{kMessage, s.error(), false};
      }
    }
    if (kept_unseen_ > 0) log_->Infof("[importData] kept under referrals: {}", kept_unseen_);
    // Every row of the old ids settled: later fetches read by the new
    // attribute alone.
    if (renamed_from_ && re_keyed->held == 0 && re_keyed->failed.empty()) SettleRenaming();
    return std::nullopt;
  }

  // Drops the record of the identifier change, unless a later change
  // replaced it meanwhile. A failure leaves it for the next fetch.
  void SettleRenaming() {
    cfgs::LocalConfigs& cfg = *svc_.deps().cfg;
    auto stored = directory::ReadPreviousUserId(cfg);
    if (!stored || *stored != renamed_from_) return;
    if (auto s = directory::StorePreviousUserId(cfg, std::nullopt); !s) {
      log_->Warnf("[importData] clear previous user identifier: {}", s.error());
      return;
    }
    log_->Infof("[importData] users re-keyed from {}", renamed_from_->AttributeName);
  }

  // The rows are looked up within this source only: another source may
  // stage a user under the same id.
  Status TreatGoneChunk(std::vector<std::string> third_ids, bool profile_master) {
    dao::ImportUserDao& store = *svc_.deps().import_user_dao;
    dao::ImportUserQuery q;
    q.Source = source_;
    q.IncludeThirdIDs = std::move(third_ids);
    auto rows = store.GetByQuery(q);
    if (!rows) return Fail(rows.error());
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("test delete users, {}", RowsJson(rows->rows));
    }
    std::vector<std::string> remove;
    std::vector<std::string> deactivate;
    for (const po::ImportUser& row : rows->rows) {
      if (Unseen(StoredDn(row))) {
        ++kept_unseen_;
        continue;
      }
      const bool applied = row.Status == po::kImportUserApplied;
      if (!profile_master) {
        if (!applied) remove.push_back(row.UniqueID);
      } else if (!applied && row.Action != po::kActionDeactivate) {
        remove.push_back(row.UniqueID);
      } else {
        deactivate.push_back(row.UniqueID);
      }
    }
    if (!profile_master) return store.BulkDelete(ctx_, remove);
    if (auto s = store.DeleteUmConfirmByIDs(ctx_, remove); !s) return s;
    return store.UpdateActionByIDs(ctx_, deactivate, po::kActionDeactivate);
  }

  static std::string RowsJson(const std::vector<po::ImportUser>& rows) {
    std::string out = "[";
    for (const po::ImportUser& row : rows) {
      if (out.size() > 1) out += ',';
      out += fmt::format(R"({{"unique_id":"{}","third_party_id":"{}","status":{},"action":{}}})",
                         row.UniqueID, row.ThirdPartyID, static_cast<int64_t>(row.Status),
                         static_cast<int64_t>(row.Action));
    }
    return out + "]";
  }

  // Starts the automatic confirm when the options ask for one; true when it
  // took over the lock.
  bool HandOver(const SyncJobContext& job_ctx) {
    const auto source_no = static_cast<int64_t>(source_);
    log_->Infof("[importData] check need auto confirm: {}, task:{}, query:{}", source_no,
                recorder_->TaskID(), JsonOf(query_));
    if (query_.Trigger == "auto" || !svc_.StopCheck()) return false;
    models::ProvisionSettings options = po::ToProvisionSettings(job_ctx.Options);
    if (query_.Options) {
      options.ConfirmMatchUser = query_.Options->ConfirmMatchUser;
      options.ConfirmPartialUser = query_.Options->ConfirmPartialUser;
      options.ConfirmNewUser = query_.Options->ConfirmNewUser;
    }
    options.ScheduleImportType = query_.ImportType;
    log_->Infof("[importData] check need auto confirm: {}, task:{}, options:{}", source_no,
                recorder_->TaskID(), JsonOf(options));
    if (options.ConfirmMatchUser != 1 && options.ConfirmPartialUser != 1 &&
        options.ConfirmNewUser != 1 && options.ProfileMaster != 1) {
      return false;
    }
    recorder_->UpdateMeta([](models::ImportTaskMeta& m) { m.Confirm = true; });
    recorder_->Record(std::nullopt);
    // The users this fetch could not stage travel with the hand-over, so the
    // confirm's result, record and log show them.
    ConfirmHandover handover{recorder_->TaskID(), recorder_->FailedList()};
    if (auto s = svc_.StartAutoConfirm(ctx_, source_, query_.Trigger, options, std::move(handover));
        !s) {
      // Finished here with the failure, not left waiting for a confirm.
      Record(StepFailure{"[importData] AutoConfirm err: ", s.error(), true});
      return false;
    }
    return true;
  }

  void Record(const StepFailure& failure) {
    log_->Warnf("{}{}", failure.message, failure.error);
    std::string code(errs::kCodeError);
    std::string text = failure.error.Text();
    if (failure.coded) {
      if (auto coded = errs::FindCoded(failure.error)) {
        code = coded->GetErrorCode();
        text = coded->GetReason();
      }
    }
    recorder_->UpdateMeta([&](models::ImportTaskMeta& m) {
      m.Error = text;
      m.ErrorCode = code;
    });
  }

  void Finish(bool handed_over) {
    const std::string key(define::GetSourceKey(source_));
    if (!handed_over) {
      if (auto s = svc_.ReleaseImportLocker(Context::Background(), key, recorder_->TaskID()); !s) {
        log_->Warnf("[importData] ReleaseImportLocker err: {}", s.error());
      }
    }
    if (!handed_over) recorder_->Done();
    models::ImportTaskMeta meta = recorder_->Meta();
    cfgs::LocalConfigs& cfg = *svc_.deps().cfg;
    if (auto s = cfg.SetString(cfgs::kLdapLastImportFailMsg, meta.Error); !s) {
      log_->Warnf("[importData] set last import failure: {}", s.error());
    }
    if (!meta.ErrorCode.empty()) {
      log_->Infof("[importData] saveImportData err: {}", meta.Error);
      // A fetch that failed is a run of its own, with its own record.
      if (!handed_over) svc_.RecordFailedFetch(ctx_, source_, query_.Trigger, meta);
      if (auto s = cfg.SetString(cfgs::kLdapLastImportFailErrCode, meta.ErrorCode); !s) {
        log_->Warnf("[importData] set last import failure: {}", s.error());
      }
    }
  }

  importService& svc_;
  const Context ctx_;
  const ImportUserSource source_;
  const model::ImportDataSourceQuery query_;
  const std::shared_ptr<ImportDataSource> data_;
  const ImportManagerPtr recorder_;
  const log::LoggerPtr& log_;
  // Staged rows read by one statement; gone users are treated as many at a time.
  const size_t page_;
  // The ids of the users the source returned in this task, each with the
  // name of the entry that carried it first (both kept in seen_texts_).
  strings::TextArena seen_texts_;
  std::unordered_map<std::string_view, std::string_view> seen_;
  // The identifier field before its last change, when one waits; then each
  // returned user's old id (by its new one, kept in seen_texts_), the old
  // ids of every entry returned, twins included, and the person keys of
  // the entries without an old id.
  std::optional<model::FieldAttribute> renamed_from_;
  std::unordered_map<std::string_view, std::string_view> previous_;
  std::unordered_set<std::string_view> held_;
  std::unordered_set<std::string_view> held_people_;
  // The referrals' DNs, folded, and the gone rows kept at or under them.
  std::vector<std::string> unseen_;
  size_t kept_unseen_ = 0;
  int64_t written_ = 0;                       // rows inserted, updated or treated as gone
  int64_t renew_at_ = kRenewStatisticsAfter;  // rows written at the next renewal
  int64_t renewed_at_ = 0;                    // rows written at the last renewal
  utils::PageTrim trim_;                      // counts the pages recorded
  // The outcomes of a page staged, and the rows it wrote.
  struct StagedPage {
    std::vector<models::ImportResultUser> results;
    size_t written = 0;
  };
  // The pages in flight, oldest first, and the statistics' renewal under
  // way; last, so that they are waited for before the rest goes.
  std::deque<std::future<StagedPage>> writing_;
  std::future<void> renewing_;
};

}  // namespace

Result<models::ImportTaskMeta> importService::FetchUserBySource(
    const Context& ctx, ImportUserSource source, model::ImportDataSourceQuery query) {
  if (logger()->Enabled(log::Level::kDebug)) {
    logger()->Debugf("[FetchUserBySource] Source: {}, {}", define::GetSourceName(source),
                     JsonOf(query));
  }
  auto recorder = StartFetch(ctx, source, std::move(query));
  if (!recorder) return Fail(recorder.error());
  return (*recorder)->Meta();
}

Result<ImportManagerPtr> importService::StartFetch(const Context& ctx, ImportUserSource source,
                                                   model::ImportDataSourceQuery query) {
  if (auto s = Proxy().CheckImportPermission(ctx); !s) {
    logger()->Infof("[FetchUserBySource] import permission check failed: {}", s.error());
    return Fail(s.error());
  }
  if (auto settings = getOrInitImportSettings(source); !settings) return Fail(settings.error());
  query.Source = source;
  if (IsCloudSource(source)) query.ImportType = "rule_import";
  return saveImportData(ctx, source, std::move(query));
}

Result<ImportManagerPtr> importService::saveImportData(const Context& ctx, ImportUserSource source,
                                                       model::ImportDataSourceQuery query) {
  const std::string key(define::GetSourceKey(source));
  auto task_id = ImportLocker(ctx, key, query.TaskID);
  if (!task_id) return Fail(task_id.error());
  std::shared_ptr<ImportDataSource> data = DataSource(source);
  if (!data) {
    if (auto s = ReleaseImportLocker(ctx, key, *task_id); !s) {
      logger()->Warnf("[importData] ReleaseImportLocker err: {}", s.error());
    }
    return Fail("unsupport source import");
  }
  // The data source serves the pages from the list its count read under
  // this id.
  query.TaskID = *task_id;
  ImportManagerPtr recorder = NewRecorder(*task_id, false);
  recorder->KeepLock(key);
  recorder->Record(std::nullopt);
  if (logger()->Enabled(log::Level::kInfo)) {
    logger()->Infof("[importData] start: source {}, m: {}", static_cast<int64_t>(source),
                    JsonOf(recorder->Meta()));
  }
  if (auto s = d_.cfg->DeleteConfig(cfgs::kLdapLastImportFailErrCode.Text()); !s) {
    logger()->Warnf("[importData] delete last import failure code: {}", s.error());
  }
  // The request may end, or be cancelled, the moment this returns.
  StartTask(
      [this, run = std::make_shared<FetchRun>(*this, ctx.WithoutCancel(), source, std::move(query),
                                              std::move(data), recorder)] { run->Run(); });
  return recorder;
}

}  // namespace tavix::importer
