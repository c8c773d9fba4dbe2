#include "lib/throttle/throttle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_clock.h"

namespace tavix::throttle {
namespace TAVIX_TEST_UNIT {

// Counts the runs and lets the test wait for a given count.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;  // guarded by mu
  void Add() {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  void Await(int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard l(mu);
    return n;
  }
};

TEST(Throttle, RunsAtOnceThenOncePerPeriodOnTheGivenClock) {
  auto clock = std::make_shared<testing::FakeClock>();
  Runs runs;
  Throttle t(
      std::chrono::seconds(10), [&] { runs.Add(); }, clock);
  t.Trigger();
  runs.Await(1);
  // Triggers within the period add one run, due at the period's end.
  t.Trigger();
  t.Trigger();
  clock->AwaitWaiters(1);
  clock->Advance(std::chrono::seconds(9));
  clock->AwaitWaiters(1);
  EXPECT_EQ(runs.Count(), 1);
  clock->Advance(std::chrono::seconds(1));
  runs.Await(2);
  EXPECT_EQ(runs.Count(), 2);
}

TEST(Throttle, GoesAwayWhileARunIsPending) {
  auto clock = std::make_shared<testing::FakeClock>();
  Runs runs;
  {
    Throttle t(
        std::chrono::hours(1), [&] { runs.Add(); }, clock);
    t.Trigger();
    runs.Await(1);
    t.Trigger();
    clock->AwaitWaiters(1);
  }  // returns without the hour passing
  EXPECT_EQ(runs.Count(), 1);
}

}  // namespace
}  // namespace tavix::throttle
