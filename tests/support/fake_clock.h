// A clock that moves only when the test says so. `Advance` wakes every thread
// waiting in `WaitUntil` or `SleepFor`, so background loops run their due work
// without the test sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "lib/clock/clock.h"

namespace tavix::testing {

class FakeClock final : public clock::Clock {
 public:
  // Starts at the given wall time (default 2024-01-02 03:04:05 UTC); the
  // monotonic time starts at an arbitrary fixed point.
  explicit FakeClock(clock::WallTime start = clock::WallTime(std::chrono::seconds(1704164645)))
      : wall_(start), steady_(clock::SteadyTime(std::chrono::hours(1000))) {}

  clock::WallTime Now() const override {
    std::lock_guard l(mu_);
    return wall_;
  }
  clock::SteadyTime Steady() const override {
    std::lock_guard l(mu_);
    steady_ += tick_per_read_;
    return steady_;
  }

  // Moves both times forward and wakes every waiter.
  void Advance(clock::Duration d) {
    {
      std::lock_guard l(mu_);
      wall_ += std::chrono::duration_cast<clock::WallTime::duration>(d);
      steady_ += d;
    }
    Wake();
  }
  // Sets the wall time only (as a changed system clock would).
  void SetWall(clock::WallTime t) {
    {
      std::lock_guard l(mu_);
      wall_ = t;
    }
    Wake();
  }

  // Every later reading of the monotonic time first moves it on by `d` (for
  // code under test that measures how long something took).
  void SetTickPerRead(clock::Duration d) {
    std::lock_guard l(mu_);
    tick_per_read_ = d;
  }

  // When on, `SleepFor` moves the clock by the time asked instead of waiting
  // (for code under test that sleeps in the calling thread, such as back-off).
  void SetAutoAdvance(bool on) { auto_advance_ = on; }

  // Ends every SleepFor now and makes later ones return at once, the time
  // unmoved: for a world that ends while a detached task still sleeps here
  // and holds what it uses (which would otherwise outlive the world).
  void ReleaseSleepers() {
    sleepers_released_ = true;
    Wake();
  }

  // How many threads wait in this clock now (for tests that wait until a
  // background loop has gone to sleep before they advance).
  int Waiters() const {
    std::lock_guard l(mu_);
    return static_cast<int>(waiting_.size());
  }
  // Blocks the test (in real time) until at least `n` threads wait.
  void AwaitWaiters(int n) const {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return static_cast<int>(waiting_.size()) >= n; });
  }

  // How far the monotonic time is from the earliest deadline a thread waits
  // for (a loop's next wake-up); nothing while none waits.
  std::optional<clock::Duration> UntilNextDeadline() const {
    std::lock_guard l(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin() - steady_;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 clock::SteadyTime deadline, const std::function<bool()>& stop) override {
    Register(&cv, deadline);
    bool done = false;
    while (true) {
      if (stop && stop()) {
        done = true;
        break;
      }
      if (Steady() >= deadline) break;
      // A short real wait bounds a wake-up lost between the check and the wait.
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    Unregister(&cv, deadline);
    return done;
  }

  void SleepFor(clock::Duration d) override {
    if (auto_advance_) {
      Advance(d);
      return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    WaitUntil(l, cv, Steady() + d, [this] { return sleepers_released_.load(); });
  }

 private:
  void Register(std::condition_variable* cv, clock::SteadyTime deadline) {
    std::lock_guard l(mu_);
    waiting_.insert(cv);
    deadlines_.insert(deadline);
    changed_.notify_all();
  }
  void Unregister(std::condition_variable* cv, clock::SteadyTime deadline) {
    std::lock_guard l(mu_);
    waiting_.erase(waiting_.find(cv));
    deadlines_.erase(deadlines_.find(deadline));
    changed_.notify_all();
  }
  void Wake() {
    std::lock_guard l(mu_);
    for (auto* cv : waiting_) cv->notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  clock::WallTime wall_;                             // guarded by mu_
  mutable clock::SteadyTime steady_;                 // guarded by mu_
  clock::Duration tick_per_read_{0};                 // guarded by mu_
  std::multiset<std::condition_variable*> waiting_;  // guarded by mu_
  std::multiset<clock::SteadyTime> deadlines_;       // guarded by mu_
  std::atomic<bool> auto_advance_{false};
  std::atomic<bool> sleepers_released_{false};
};

}  // namespace tavix::testing
