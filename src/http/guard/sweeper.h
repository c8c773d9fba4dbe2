// A background loop that runs a task every period of an injectable clock
// until it is destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/clock/clock.h"

namespace tavix::guard {

class Sweeper {
 public:
  // The first run comes one period after construction.
  Sweeper(clock::ClockPtr clock, clock::Duration period, std::function<void()> task);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void Loop();

  clock::ClockPtr clock_;
  const clock::Duration period_;
  std::function<void()> task_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavix::guard
