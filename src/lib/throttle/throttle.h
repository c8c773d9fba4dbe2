// Runs a function at most once per period, also after the last trigger: a
// trigger after a quiet period runs it at once, a trigger within the period
// schedules one run for the period's end, and further triggers add nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tavix::throttle {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  Throttle(Clock::duration period, std::function<void()> fn);
  ~Throttle();
  void Trigger();

 private:
  void Loop(std::stop_token stop);

  const Clock::duration period_;
  std::function<void()> fn_;
  std::mutex mu_;  // guards pending_ and last_run_
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::optional<Clock::time_point> last_run_;
  std::jthread worker_;
};

}  // namespace tavix::throttle
