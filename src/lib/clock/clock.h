// `Clock`: the source of time for what a test may want to move (caches, cron,
// limiters, SAML time checks, back-off, refresh loops). Such code takes a
// `ClockPtr` and uses `SystemClock()` by default; tests hand in the fake clock
// of tests/support and move time instead of sleeping. Time that no test moves
// (log stamps, I/O time limits of sockets and peers, ids seeded from the time,
// delays set by options) is still read from the standard clocks where it is
// used; a check that tests run at a chosen time takes that time as an argument
// (`IsAccountExpiredAt`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tavix::clock {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time: stored and printed times, cron, certificate validity.
  virtual WallTime Now() const = 0;
  // Monotonic time: windows, expiries, deadlines.
  virtual SteadyTime Steady() const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `stop()`
  // answers true or this clock's monotonic time reaches `deadline`. Answers
  // the last value of `stop()`. The caller notifies `cv` when the state that
  // `stop` reads changes.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime deadline, const std::function<bool()>& stop) = 0;

  // Blocks the calling thread for `d` of this clock's time.
  virtual void SleepFor(Duration d) = 0;

  // Convenience: WaitUntil with a relative time.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& stop) {
    return WaitUntil(lock, cv, Steady() + d, stop);
  }
};

using ClockPtr = std::shared_ptr<Clock>;

// The process's real clock (system and steady clocks of the standard library).
ClockPtr SystemClock();

// `clock` when set, else the real clock.
inline ClockPtr OrSystem(ClockPtr clock) { return clock ? std::move(clock) : SystemClock(); }

}  // namespace tavix::clock
