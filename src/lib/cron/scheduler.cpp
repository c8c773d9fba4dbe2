/*
 * Runs jobs at the times their schedules give, from one thread that sleeps until the earliest next
 * activation. Adding or removing an entry sets a flag under the lock and wakes the thread, which
 * then works out its deadline afresh. Due jobs are collected under the lock and handed to the
 * starter after it is released.
 */
#include "lib/cron/scheduler.h"

#include <vector>

namespace tavix::cron {

Scheduler::Scheduler(clock::ClockPtr clock, TaskStarter starter)
    : clock_(clock::OrSystem(std::move(clock))), starter_(std::move(starter)) {
  thread_ = std::thread([this] { Loop(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<EntryID> Scheduler::AddFunc(std::string_view spec, Job job) {
  auto schedule = Parse(spec);
  if (!schedule) return Fail(schedule.error());
  return AddSchedule(std::move(*schedule), std::move(job));
}

EntryID Scheduler::AddSchedule(SchedulePtr schedule, Job job) {
  EntryID id;
  {
    std::lock_guard lock(mu_);
    id = ++last_id_;
    auto next = schedule->Next(clock_->Now());
    entries_[id] = Entry{std::move(schedule), std::move(job), next};
    changed_ = true;
  }
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(EntryID id) {
  {
    std::lock_guard lock(mu_);
    if (entries_.erase(id) == 0) return;
    changed_ = true;
  }
  cv_.notify_all();
}

void Scheduler::RemoveAll() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    changed_ = true;
  }
  cv_.notify_all();
}

size_t Scheduler::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<clock::WallTime> Scheduler::NextRun(EntryID id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::optional<clock::WallTime> earliest;
    for (const auto& [id, e] : entries_) {
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    changed_ = false;
    // Without entries, wait for a change; a far deadline stands for "none".
    clock::SteadyTime deadline = clock_->Steady() + std::chrono::hours(24 * 365);
    // The wall-clock gap becomes a point on the steady clock; if the wall clock has not got there
    // on waking, nothing is due and the loop computes a new deadline.
    if (earliest) deadline = clock_->Steady() + (*earliest - clock_->Now());
    clock_->WaitUntil(lock, cv_, deadline, [&] { return stopping_ || changed_; });
    if (stopping_) break;
    clock::WallTime now = clock_->Now();
    std::vector<Job> due;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        due.push_back(e.job);
        // Counting from now merges missed activations: a 10 s interval due at 10:00:00 but seen at
        // 10:00:35 runs once and is next due at 10:00:45.
        e.next = e.schedule->Next(now);
      }
    }
    if (due.empty()) continue;
    // Unlocked so that a starter, or a job it runs in place, can add or remove entries.
    lock.unlock();
    for (auto& job : due) starter_(std::move(job));
    lock.lock();
  }
}

}  // namespace tavix::cron
