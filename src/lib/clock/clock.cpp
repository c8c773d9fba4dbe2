/*
 * Implements the clock interface on the standard library's clocks and hands out one shared
 * instance.
 */
#include "lib/clock/clock.h"

#include <thread>

namespace tavix::clock {
namespace {

class systemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline, const std::function<bool()>& stop) override {
    return cv.wait_until(lock, deadline, stop);
  }
  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

ClockPtr SystemClock() {
  // Built on the first call, even when threads race for it; the object has no state, so sharing it
  // needs no lock.
  static const ClockPtr clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace tavix::clock
