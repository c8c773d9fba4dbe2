#include "lib/throttle/throttle.h"

namespace tavix::throttle {

Throttle::Throttle(Clock::duration period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)), worker_([this](std::stop_token st) { Loop(st); }) {}

Throttle::~Throttle() {
  worker_.request_stop();
  cv_.notify_all();
}

void Throttle::Trigger() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

void Throttle::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [&] { return pending_; })) return;
    if (last_run_) {
      auto due = *last_run_ + period_;
      if (cv_.wait_until(lock, stop, due, [] { return false; })) continue;
      if (stop.stop_requested()) return;
    }
    pending_ = false;
    last_run_ = Clock::now();
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace tavix::throttle
