/*
 * Runs jobs once at a given Unix time. Each accepted job gets a background task that sleeps on its
 * own handle until the deadline or a cancellation, while a map from id to handle lets Remove and
 * the destructor reach it. The task shares the handle, clock and logger and does not touch the
 * ScheduleJob itself.
 */
#include "importer/cron/schedule_job.h"

#include <charconv>
#include <condition_variable>
#include <string>

#include "frame/helper/background.h"

namespace tavix::importer {

// The cancellation handle of one pending run.
struct ScheduleJob::Handle {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu

  void Cancel() {
    {
      // Setting the flag under mu keeps a waiter from missing the wake-up between testing the flag
      // and going to sleep.
      std::lock_guard lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
};

ScheduleJob::ScheduleJob(log::LoggerPtr logger, clock::ClockPtr clock)
    : log_(std::move(logger)), clock_(clock::OrSystem(std::move(clock))) {}

// Signals the waiting tasks but does not join them; a job that has already started runs on.
ScheduleJob::~ScheduleJob() {
  std::lock_guard lock(mu_);
  for (auto& [id, h] : jobs_) h->Cancel();
  jobs_.clear();
}

Result<int64_t> ScheduleJob::AddFunc(std::string_view spec, std::function<void()> job) {
  if (spec.empty()) return Fail("zero time at");
  std::lock_guard lock(mu_);
  int64_t at = 0;
  auto [end, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), at);
  // The whole text must be a number: "12x" parses as 12 but stops at the x, so it is refused.
  if (ec != std::errc() || end != spec.data() + spec.size()) {
    return Failf("parsing Unix time \"{}\": {}", spec,
                 ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  // Rounded down to whole seconds: at 100.9 now is 100, so "100" is accepted and "99" is refused.
  auto now = std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  if (at < now) return Fail("the execution time cannot be before the current time");
  auto handle = std::make_shared<Handle>();
  int64_t id = ++last_id_;
  jobs_[id] = handle;
  clock::WallTime when{std::chrono::seconds(at)};
  helper::SafeBackgroundTask(log_, [handle, when, clock = clock_, log = log_,
                                    spec = std::string(spec), job = std::move(job)] {
    std::unique_lock l(handle->mu);
    // Turns the wall time into a steady deadline: for 130 at 100.5 the wait is 29.5 seconds. A
    // time already reached gives a deadline in the past.
    bool cancelled = clock->WaitUntil(l, handle->cv, clock->Steady() + (when - clock->Now()),
                                      [&] { return handle->cancelled; });
    if (cancelled) return;
    // Released before the job runs; otherwise Cancel, which Remove calls while holding mu_, would
    // block until the job ended.
    l.unlock();
    log->Infof("[ScheduleJob] run: {}", spec);
    job();
  });
  return id;
}

void ScheduleJob::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->Cancel();
  jobs_.erase(it);
}

}  // namespace tavix::importer
