/*
 * Keeps the running counts of one import task and publishes them to the cache. Results enter
 * through Record, Append or Outcome, which change the counts under one mutex and can then write
 * the whole record out. SeedFailures, Refail and UpdateMeta change it without publishing, so their
 * effect shows with the next Record, Report or Done. Once KeepLock has named a source, publishing
 * also renews that source's import lock.
 */
#include "importer/import_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "lib/timefmt/civil_time.h"

namespace tavix::importer {
namespace {

// A result with an action outside these still counts in Progress and in Success or Failed; only
// the per-action counters pass it by.
constexpr int64_t kActionNew = 1;
constexpr int64_t kActionMerge = 2;
constexpr int64_t kActionUpdate = 5;

}  // namespace

std::string TaskMetaKey(std::string_view task_id) { return fmt::format("task:{}:meta", task_id); }
std::string TaskResultKey(std::string_view task_id) {
  return fmt::format("task:{}:result", task_id);
}
// Built from the source and not the task, so two tasks on one source meet at the same key.
std::string ImportLockKey(std::string_view source_key) {
  return fmt::format("task:{}:locker", source_key);
}

// Add must run before the work it counts can call Done; otherwise a waiter could see zero too
// early and return.
void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping and after every wakeup, so a count already at zero
  // returns at once and a spurious wakeup does no harm.
  cv_.wait(lock, [&] { return count_ <= 0; });
}

importManager::importManager(ImportManagerDeps deps, std::string task_id, bool confirm)
    : d_(std::move(deps)), task_id_(std::move(task_id)) {
  d_.clock = clock::OrSystem(std::move(d_.clock));
  meta_.TaskID = task_id_;
  meta_.Total = confirm ? 1 : 0;
  meta_.Confirm = confirm;
}

// A non-empty FailMsg alone makes a result a failure. Without a result nothing is counted and the
// current state is just published. Publishing happens under the mutex, so an older snapshot cannot
// overwrite a newer one from this manager.
void importManager::Record(const std::optional<models::ImportResultUser>& result) {
  std::lock_guard lock(mu_);
  if (result) {
    ++meta_.Progress;
    if (!result->FailMsg.empty()) {
      ++meta_.Failed;
      failed_list_.push_back(*result);
      if (result->Action == kActionNew) ++meta_.CreateFailed;
      if (result->Action == kActionUpdate) ++meta_.UpdateFailed;
      failed_ids_.push_back(result->ThirdUserID);
      d_.logger->Warnf("[ImportManager] Record err: {}", result->FailMsg);
    } else {
      ++meta_.Success;
      success_ids_.push_back(result->ThirdUserID);
    }
    // These count failed results too: a failed update raises both Update and UpdateFailed.
    if (result->Action == kActionNew) ++meta_.New;
    if (result->Action == kActionUpdate) ++meta_.Update;
    KeepTotalLocked();
  }
  PublishLocked(result);
}

// Ids are not checked for repeats here, so passing the same failures twice counts them twice.
void importManager::SeedFailures(const std::vector<models::ImportResultUser>& failed) {
  std::lock_guard lock(mu_);
  for (const models::ImportResultUser& r : failed) {
    ++meta_.Progress;
    ++meta_.Failed;
    if (r.Action == kActionNew) ++meta_.CreateFailed;
    if (r.Action == kActionUpdate) ++meta_.UpdateFailed;
    failed_list_.push_back(r);
    failed_ids_.push_back(r.ThirdUserID);
  }
  KeepTotalLocked();
}

// Turns users into failures, each id at most once. A former success moves over and leaves Progress
// alone, while an unseen id adds to it. From Success 3, Failed 1, Progress 4, refailing one
// success and one unseen id gives 2, 3 and 5.
void importManager::Refail(const std::vector<models::ImportResultUser>& failed) {
  std::lock_guard lock(mu_);
  // Each id looked up by its packed form in one pass over each list, and
  // the successes taken out in one pass at the end: linear in the lists.
  std::unordered_set<std::string_view> was_failed;
  was_failed.reserve(failed_ids_.size());
  for (size_t i = 0; i < failed_ids_.size(); ++i) was_failed.insert(failed_ids_.Key(i));
  std::unordered_map<std::string_view, size_t> success_at;
  success_at.reserve(success_ids_.size());
  // For an id listed twice the first position is kept, so one refail takes out one success.
  for (size_t i = 0; i < success_ids_.size(); ++i) success_at.try_emplace(success_ids_.Key(i), i);
  std::vector<bool> gone(success_ids_.size(), false);
  std::unordered_set<std::string> now_failed;  // packed, of this call
  std::vector<std::string_view> newly;         // the ids of this call's failures
  for (const models::ImportResultUser& r : failed) {
    std::string key = strings::Packed(r.ThirdUserID);
    if (was_failed.contains(key) || now_failed.contains(key)) continue;
    if (auto it = success_at.find(key); it != success_at.end() && !gone[it->second]) {
      gone[it->second] = true;
      --meta_.Success;
    } else {
      ++meta_.Progress;
    }
    now_failed.insert(std::move(key));
    ++meta_.Failed;
    if (r.Action == kActionNew) ++meta_.CreateFailed;
    failed_list_.push_back(r);
    newly.push_back(r.ThirdUserID);
    d_.logger->Warnf("[ImportManager] Record err: {}", r.FailMsg);
  }
  // The lists change only after the loop, because the lookup tables hold views of their packed
  // ids.
  success_ids_.EraseWhere(gone);
  for (std::string_view id : newly) failed_ids_.push_back(id);
  KeepTotalLocked();
}

// Keeps Total from falling behind: with Total 10 and Progress 12, Total becomes 12. The caller
// holds the mutex.
void importManager::KeepTotalLocked() {
  if (meta_.Progress > meta_.Total) meta_.Total = meta_.Progress;
}

model::DirectoryImportStats importManager::StatsLocked() {
  KeepTotalLocked();
  return {.Failed = meta_.Failed, .Success = meta_.Success, .Total = meta_.Total};
}

// Must be called without the mutex held, since Record takes it.
void importManager::Report(const model::DirectoryImportStats& stats) {
  d_.strategy_manager->Strategy().UserUpdateImportStats(Context::Background(), stats);
  Record(std::nullopt);
}

// Counts in bulk without ids, so these users do not appear in the success or failure lists.
void importManager::Append(bool success, int64_t count, int64_t action) {
  model::DirectoryImportStats stats;
  {
    std::lock_guard lock(mu_);
    meta_.Progress += count;
    if (success) {
      meta_.Success += count;
    } else {
      meta_.Failed += count;
      if (action == kActionNew) meta_.CreateFailed += count;
      if (action == kActionMerge) meta_.UpdateFailed += count;
    }
    // Users created show in "new" as they are created.
    if (success && action == kActionNew) meta_.New += count;
    stats = StatsLocked();
  }
  Report(stats);
}

// Counts a user once however many outcomes arrive, and a failure is final. Success, failure,
// success for one user ends as Progress 1, Success 0, Failed 1.
void importManager::Outcome(std::string_view user, bool success, int64_t action, bool report) {
  model::DirectoryImportStats stats;
  {
    std::lock_guard lock(mu_);
    auto [ok, fresh] = outcomes_.Emplace(strings::Packed(user), success);
    // True for a first outcome that fails or for the first failure after a success; a repeated
    // failure changes nothing.
    const bool fails = !success && (fresh || *ok);
    if (fresh) {
      ++meta_.Progress;
      if (success) ++meta_.Success;
      // Users created show in "new" as they are created.
      if (success && action == kActionNew) ++meta_.New;
    } else if (fails) {
      *ok = false;
      --meta_.Success;
    }
    if (fails) {
      ++meta_.Failed;
      if (action == kActionNew) ++meta_.CreateFailed;
      if (action != kActionNew) ++meta_.UpdateFailed;
    }
    stats = StatsLocked();
  }
  if (report) Report(stats);
}

void importManager::SaveImportResult(const po::ImportRecord& record) {
  clock::WallTime now = d_.clock->Now();
  models::ImportResult result;
  result.TaskID = record.UniqueID;
  result.CreatedAt = models::DateTime::FromTimePoint(now, timefmt::LocalOffset(now));
  result.NewUsers = record.NewUserNum;
  result.MergeUsers = record.MergeUserNum;
  result.UpdateUsers = record.UpdateUserNum;
  result.IgnoreUsers = record.IgnoreUserNum;
  {
    // Held just long enough to copy the two counts, so the cache write below does not block
    // workers. Done can still raise Failed, so the saved figure depends on which runs first.
    std::lock_guard lock(mu_);
    result.Success = meta_.Success;
    result.Failed = meta_.Failed;
  }
  result.CreateFailed = 0;
  if (auto s =
          d_.cache->Set(Context::Background(), TaskResultKey(task_id_), result, kTaskRecordTTL);
      !s) {
    d_.logger->Warnf("[ImportManager] Record err: {}", s.error());
  }
}

void importManager::Done() {
  std::lock_guard lock(mu_);
  meta_.Finished = true;
  if (meta_.Progress < meta_.Total) meta_.Progress = meta_.Total;
  // Users with no outcome are counted as failed: Total 10, Success 6 and Failed 1 ends with Failed
  // 4. They get no entry in the failure list.
  if (meta_.Success + meta_.Failed < meta_.Total) meta_.Failed = meta_.Total - meta_.Success;
  PublishLocked(std::nullopt);
}

void importManager::KeepLock(std::string source_key) {
  std::lock_guard lock(mu_);
  lock_key_ = ImportLockKey(source_key);
  // The interval starts now, so the first renewal waits a full kImportLockRenewal.
  lock_renewed_ = d_.clock->Steady();
}

// The caller holds the mutex. A failed write is only logged, as the next publish writes the whole
// record again.
void importManager::PublishLocked(const std::optional<models::ImportResultUser>& result) {
  Context ctx = Context::Background();
  if (auto s = d_.cache->Set(ctx, TaskMetaKey(task_id_), meta_, kTaskRecordTTL); !s) {
    if (result) {
      d_.logger->Warnf("[ImportManager] Record {} err: {}", result->ThirdUserID, s.error());
    } else {
      d_.logger->Warnf("[ImportManager] Record err: {}", s.error());
    }
  }
  if (lock_key_.empty()) return;
  clock::SteadyTime now = d_.clock->Steady();
  // Limits renewal to once per interval, however often results are published.
  if (lock_renewed_ && now - *lock_renewed_ < kImportLockRenewal) return;
  lock_renewed_ = now;
  // A lock that expired and went to another task is not taken back.
  (void)d_.cache->RenewIfHolding(ctx, lock_key_, task_id_, kImportLockTTL);
}

models::ImportTaskMeta importManager::Meta() const {
  std::lock_guard lock(mu_);
  return meta_;
}

// The callback runs under the mutex, so it must not call back into this manager.
void importManager::UpdateMeta(const std::function<void(models::ImportTaskMeta&)>& change) {
  std::lock_guard lock(mu_);
  change(meta_);
}

std::vector<models::ImportResultUser> importManager::FailedList() const {
  std::lock_guard lock(mu_);
  return failed_list_;
}

std::vector<std::string> importManager::SuccessIds() const {
  std::lock_guard lock(mu_);
  return success_ids_.ToVector();
}

std::vector<std::string> importManager::FailedIDs() const {
  std::lock_guard lock(mu_);
  return failed_ids_.ToVector();
}

}  // namespace tavix::importer
