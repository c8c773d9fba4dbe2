// Runs a function at most once per period, also after the last trigger: a
// trigger after a quiet period runs it at once, a trigger within the period
// schedules one run for the period's end, and further triggers add nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/clock/clock.h"

namespace tavix::throttle {

class Throttle {
 public:
  // `clock` (its monotonic time) paces the runs; the real clock when unset.
  Throttle(clock::Duration period, std::function<void()> fn, clock::ClockPtr clock = nullptr);
  ~Throttle();
  void Trigger();

 private:
  void Loop();

  const clock::Duration period_;
  std::function<void()> fn_;
  const clock::ClockPtr clock_;
  std::mutex mu_;  // guards pending_, stopping_ and last_run_
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::optional<clock::SteadyTime> last_run_;
  std::jthread worker_;  // last: starts after the fields it uses
};

}  // namespace tavix::throttle
