// A cron scheduler: one thread on an injectable clock that sleeps until the
// earliest due entry or a change, and hands each due run to a task starter.
// Entries may be added and removed while it runs. A due time missed (the
// process was busy or the clock jumped) runs once; the next one is counted
// from then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/cron/schedule.h"
#include "lib/errors/error.h"

namespace tavix::cron {

using EntryID = int64_t;
using Job = std::function<void()>;
// Starts `run` on a task of its own (the service passes SafeBackgroundTask).
using TaskStarter = std::function<void(Job run)>;

class Scheduler {
 public:
  // Starts the scheduler's thread at once.
  Scheduler(clock::ClockPtr clock, TaskStarter starter);
  // Stops and joins the thread; runs already started go on.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `spec` and registers the job; ids are 1, 2, 3 ... in order.
  Result<EntryID> AddFunc(std::string_view spec, Job job);
  EntryID AddSchedule(SchedulePtr schedule, Job job);
  // Unknown ids are ignored.
  void Remove(EntryID id);
  void RemoveAll();
  size_t Size() const;
  // The next run of the entry, if registered and due again.
  std::optional<clock::WallTime> NextRun(EntryID id) const;

 private:
  struct Entry {
    SchedulePtr schedule;
    Job job;
    std::optional<clock::WallTime> next;
  };
  void Loop();

  clock::ClockPtr clock_;
  TaskStarter starter_;
  mutable std::mutex mu_;  // guards entries_, last_id_, changed_, stopping_
  std::condition_variable cv_;
  std::map<EntryID, Entry> entries_;
  EntryID last_id_ = 0;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavix::cron
