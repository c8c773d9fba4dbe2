/*
 * Runs one task on an owned thread and lets Stop cut its sleeps short. Stop sets the flag, wakes
 * the sleeper and joins, so the task has to return once a sleep answers false, or Stop blocks.
 */
#include "frame/helper/background_loop.h"

#include <stdexcept>

#include "frame/helper/background.h"

namespace tavix::helper {

BackgroundLoop::BackgroundLoop(log::LoggerPtr logger, clock::ClockPtr clock)
    : logger_(std::move(logger)), clock_(clock::OrSystem(std::move(clock))) {}

BackgroundLoop::~BackgroundLoop() { Stop(); }

void BackgroundLoop::Start(std::function<void()> task) {
  if (thread_.joinable()) throw std::logic_error("BackgroundLoop started twice");
  thread_ = std::thread([this, task = std::move(task)] { RunSafely(logger_, task); });
}

bool BackgroundLoop::SleepUntil(clock::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return !clock_->WaitUntil(lock, cv_, deadline, [this] { return stopping_; });
}

bool BackgroundLoop::SleepFor(clock::Duration d) { return SleepUntil(clock_->Steady() + d); }

void BackgroundLoop::Stop() {
  {
    // The flag changes under the mutex so that it cannot slip in between a sleeper's check and its
    // wait, which would lose the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavix::helper
