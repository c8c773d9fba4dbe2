/*
 * A single worker thread makes the runs, while Trigger just sets a flag under the mutex and wakes
 * it. Destruction drops a run still pending and waits for one in progress.
 */
#include "lib/throttle/throttle.h"

namespace tavix::throttle {

Throttle::Throttle(clock::Duration period, std::function<void()> fn, clock::ClockPtr clock)
    : period_(period),
      fn_(std::move(fn)),
      clock_(clock::OrSystem(std::move(clock))),
      worker_([this] { Loop(); }) {}

Throttle::~Throttle() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Throttle::Trigger() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

void Throttle::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    if (last_run_) {
      if (clock_->WaitUntil(lock, cv_, *last_run_ + period_, [&] { return stopping_; })) return;
    }
    // Cleared before the run, so a trigger that arrives during it schedules another.
    pending_ = false;
    last_run_ = clock_->Steady();
    // Unlocked so that fn_ may itself call Trigger without deadlock.
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace tavix::throttle
