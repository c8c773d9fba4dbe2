// `BackgroundLoop`: one long-running task on a thread of its own that its
// owner stops and waits for. The task sleeps through `SleepUntil`/`SleepFor`
// on the loop's clock, which answer false as soon as the loop is stopping, so
// a refresh or sweep loop reads:
//
//   loop_.Start([this] {
//     while (loop_.SleepFor(period_)) Refresh();
//   });
//
// Whatever the task throws is logged as `SafeBackgroundTask` logs it. Declare
// the loop after the members its task uses, so it is stopped before they go.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/log/logger.h"

namespace tavix::helper {

class BackgroundLoop {
 public:
  // `clock` defaults to the real clock; `logger` may be null (standard error).
  explicit BackgroundLoop(log::LoggerPtr logger, clock::ClockPtr clock = nullptr);
  // Stops the task and waits for it.
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Runs `task` on the loop's thread; at most once.
  void Start(std::function<void()> task);
  // Waits until the clock reaches `deadline`; false once the loop is stopping.
  bool SleepUntil(clock::SteadyTime deadline);
  bool SleepFor(clock::Duration d);
  // Tells the task to stop and waits until it has returned. Safe to call
  // more than once; never from the task itself.
  void Stop();

  const clock::ClockPtr& Clock() const { return clock_; }

 private:
  log::LoggerPtr logger_;
  clock::ClockPtr clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tavix::helper
