#include "lib/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace tavix {
namespace TAVIX_TEST_UNIT {

using namespace std::chrono_literals;

TEST(FakeClockTest, WaiterWakesOnlyWhenTimeReachesItsDeadline) {
  testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> woke{false};
  std::jthread waiter([&] {
    std::unique_lock l(mu);
    clock.WaitFor(l, cv, 10s, [] { return false; });
    woke = true;
  });
  clock.AwaitWaiters(1);
  clock.Advance(9s);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClockTest, StopConditionEndsTheWaitEarly) {
  testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::jthread waiter([&] {
    std::unique_lock l(mu);
    EXPECT_TRUE(clock.WaitFor(l, cv, 1h, [&] { return stop; }));
  });
  clock.AwaitWaiters(1);
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
}

TEST(FakeClockTest, AutoAdvanceMovesTimeOnSleep) {
  testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  auto before = clock.Now();
  clock.SleepFor(5s);
  EXPECT_EQ(clock.Now() - before, 5s);
}

TEST(SystemClockTest, WaitHonoursTheDeadline) {
  auto clock = clock::SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  auto start = clock->Steady();
  EXPECT_FALSE(clock->WaitFor(l, cv, 20ms, [] { return false; }));
  EXPECT_GE(clock->Steady() - start, 20ms);
}

}  // namespace
}  // namespace tavix
