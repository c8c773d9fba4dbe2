// `ScheduleJob`: one-shot runs at a Unix time, each waiting in a background
// task of its own until its time or its cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {

class ScheduleJob {
 public:
  ScheduleJob(log::LoggerPtr logger, clock::ClockPtr clock);
  // Cancels every pending run.
  ~ScheduleJob();
  ScheduleJob(const ScheduleJob&) = delete;
  ScheduleJob& operator=(const ScheduleJob&) = delete;

  // Arms one run of `job` at the Unix time (seconds) that `spec` gives; ids
  // are 1, 2, 3 ... in call order. "zero time at" for an empty spec, the
  // integer parse error, or "the execution time cannot be before the current
  // time"; the current second runs at once.
  Result<int64_t> AddFunc(std::string_view spec, std::function<void()> job);
  // Cancels and forgets one pending run; unknown ids are ignored.
  void Remove(int64_t id);

 private:
  struct Handle;
  log::LoggerPtr log_;
  clock::ClockPtr clock_;
  std::mutex mu_;  // guards jobs_ and last_id_
  std::map<int64_t, std::shared_ptr<Handle>> jobs_;
  int64_t last_id_ = 0;
};

}  // namespace tavix::importer
