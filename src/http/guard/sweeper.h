// A background loop that runs a task every period of an injectable clock
// until it is destroyed.
#pragma once

#include <functional>

#include "frame/helper/background_loop.h"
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
  const clock::Duration period_;
  std::function<void()> task_;
  helper::BackgroundLoop loop_;
};

}  // namespace tavix::guard
