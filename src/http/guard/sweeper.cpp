#include "http/guard/sweeper.h"

namespace tavix::guard {

Sweeper::Sweeper(clock::ClockPtr clock, clock::Duration period, std::function<void()> task)
    : clock_(clock::OrSystem(std::move(clock))), period_(period), task_(std::move(task)) {
  thread_ = std::thread([this] { Loop(); });
}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Sweeper::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (clock_->WaitFor(lock, cv_, period_, [this] { return stop_; })) return;
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace tavix::guard
