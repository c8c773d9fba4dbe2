// The task recorder: the progress and result of one import task (a fetch or
// a confirm run), published in the cache under "task:<id>:meta" and
// "task:<id>:result" for 600 s after each write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/apitypes/import.h"
#include "data/po/import_record_po.h"
#include "frame/cache/cache.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/log/logger.h"
#include "lib/strings/packed.h"
#include "lib/strings/text_map.h"

namespace tavix::importer {

inline constexpr auto kTaskRecordTTL = std::chrono::seconds(600);
// How long a source's lock lasts unless its holder renews it, and how often
// the holder renews it at most.
inline constexpr auto kImportLockTTL = std::chrono::seconds(3600);
inline constexpr auto kImportLockRenewal = std::chrono::seconds(60);

std::string TaskMetaKey(std::string_view task_id);
std::string TaskResultKey(std::string_view task_id);
std::string ImportLockKey(std::string_view source_key);

// Counts the jobs of a task still running.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

struct ImportManagerDeps {
  std::shared_ptr<cache::Cache> cache;
  log::LoggerPtr logger;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  clock::ClockPtr clock;  // the system clock when null
};

class importManager {
 public:
  // A recorder of a new progress record {task_id, total 1}; `confirm` for a
  // confirm run. A fetch's total is 0 until it has counted its source.
  // Nothing is published until the first Record.
  importManager(ImportManagerDeps deps, std::string task_id, bool confirm);

  // Counts a job's result (nothing: only publishes the progress record).
  void Record(const std::optional<models::ImportResultUser>& result);
  // Counts `count` users at once, reports the counters to the user platform
  // and publishes the progress record.
  void Append(bool success, int64_t count, int64_t action);
  // Counts one staged user's outcome in a step of a confirm run, reports the
  // counters to the user platform and publishes the progress record. A user
  // counts once however many steps handle it: a failure after a success
  // moves it from "success" to "failed", nothing moves it back. Without
  // `report` it only counts (many users counted at once are published by
  // the caller).
  void Outcome(std::string_view user, bool success, int64_t action, bool report = true);
  // Builds and publishes the confirm run's result record: the record's
  // counts, and "success" and "failed" as the progress record has them.
  void SaveImportResult(const po::ImportRecord& record);
  // Finishes the progress record and publishes it.
  void Done();
  // Counts users that an earlier part of the task failed (the fetch that
  // handed over to this confirm) as handled and failed, and keeps them in
  // the failed list. Publishes nothing.
  void SeedFailures(const std::vector<models::ImportResultUser>& failed);
  // Turns users recorded as staged into failures with these results (a
  // later step of the task undid their staging); a user not recorded yet is
  // counted as handled and failed. Publishes nothing.
  void Refail(const std::vector<models::ImportResultUser>& failed);

  // From now on every publication also renews the source's lock entry while
  // it holds this task's id, at most once a minute.
  void KeepLock(std::string source_key);

  // A copy of the progress record.
  models::ImportTaskMeta Meta() const;
  // Changes the progress record under the recorder's lock without publishing.
  void UpdateMeta(const std::function<void(models::ImportTaskMeta&)>& change);
  std::vector<models::ImportResultUser> FailedList() const;
  std::vector<std::string> SuccessIds() const;
  std::vector<std::string> FailedIDs() const;
  const std::string& TaskID() const { return task_id_; }

  WaitGroup& wg() { return wg_; }

 private:
  void PublishLocked(const std::optional<models::ImportResultUser>& result);
  // A total below the users handled grows to them.
  void KeepTotalLocked();
  // KeepTotalLocked, then the counters the user platform is told.
  model::DirectoryImportStats StatsLocked();
  // Tells the user platform the counters and publishes the progress record;
  // called without mu_.
  void Report(const model::DirectoryImportStats& stats);

  ImportManagerDeps d_;
  const std::string task_id_;
  WaitGroup wg_;
  mutable std::mutex mu_;
  models::ImportTaskMeta meta_;                        // guarded by mu_
  std::vector<models::ImportResultUser> failed_list_;  // guarded by mu_
  strings::PackedList success_ids_;                    // guarded by mu_
  strings::PackedList failed_ids_;                     // guarded by mu_
  // Whether each user counted by Outcome ended as asked so far, by the
  // packed form of its id.
  strings::TextMap<bool> outcomes_;                // guarded by mu_
  std::string lock_key_;                           // guarded by mu_; empty: none kept
  std::optional<clock::SteadyTime> lock_renewed_;  // guarded by mu_
};

using ImportManagerPtr = std::shared_ptr<importManager>;

}  // namespace tavix::importer
