// The cron scheduler on the fake clock (due instants, missed times, changes
// while it runs) and once on the real clock.
#include "lib/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tavix::cron {
namespace TAVIX_TEST_UNIT {

using tavix::testing::FakeClock;

// Records each run's time; runs inline on the scheduler's thread.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<clock::WallTime> at;  // guarded by mu

  void Add(clock::WallTime t) {
    std::lock_guard lock(mu);
    at.push_back(t);
    cv.notify_all();
  }
  void AwaitCount(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return at.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

TaskStarter Inline() {
  return [](Job job) { job(); };
}

// 2024-01-02 03:04:05 UTC, the fake clock's start.
clock::WallTime Start() { return clock::WallTime(std::chrono::seconds(1704164645)); }

TEST(CronScheduler, RunsAtTheDueInstantsOnly) {
  auto clock = std::make_shared<FakeClock>();
  Runs runs;
  Scheduler scheduler(clock, Inline());
  auto id = scheduler.AddFunc("0 */3 * * * ?", [&] { runs.Add(clock->Now()); });
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(scheduler.NextRun(*id), Start() + std::chrono::seconds(115));  // 03:06:00
  clock->AwaitWaiters(1);
  clock->Advance(std::chrono::seconds(114));
  clock->AwaitWaiters(1);
  EXPECT_EQ(runs.Count(), 0u);
  clock->Advance(std::chrono::seconds(1));
  runs.AwaitCount(1);
  clock->Advance(std::chrono::minutes(3));
  runs.AwaitCount(2);
  {
    std::lock_guard lock(runs.mu);
    EXPECT_EQ(runs.at[0], Start() + std::chrono::seconds(115));
    EXPECT_EQ(runs.at[1], Start() + std::chrono::seconds(295));
  }
  // Twenty minutes at once: the missed times run once, the next is counted
  // from now.
  clock->Advance(std::chrono::minutes(20));
  runs.AwaitCount(3);
  auto next = scheduler.NextRun(*id);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Start() + std::chrono::seconds(295 + 21 * 60));
  EXPECT_EQ(runs.Count(), 3u);

  scheduler.Remove(*id);
  scheduler.Remove(999);  // unknown: nothing happens
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(scheduler.Size(), 0u);
  EXPECT_EQ(runs.Count(), 3u);
  EXPECT_FALSE(scheduler.AddFunc("61 * * * * *", [] {}));
}

TEST(CronScheduler, AddingAndRemovingWhileItFires) {
  auto clock = std::make_shared<FakeClock>();
  // Runs go on detached threads that may outlive the test: they count into
  // a shared counter.
  auto fired = std::make_shared<std::atomic<int>>(0);
  Scheduler scheduler(clock, [](Job job) { std::thread(std::move(job)).detach(); });
  auto every = scheduler.AddFunc("* * * * * *", [fired] { ++*fired; });
  ASSERT_TRUE(every);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock->Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto id =
            scheduler.AddFunc(w % 2 == 0 ? "*/2 * * * * *" : "@every 3s", [fired] { ++*fired; });
        ASSERT_TRUE(id);
        if (i % 3 == 0) std::this_thread::yield();
        scheduler.Remove(*id);
      }
    });
  }
  for (auto& t : workers) t.join();
  while (fired->load() < 5) std::this_thread::yield();
  stop = true;
  ticker.join();
  EXPECT_EQ(scheduler.Size(), 1u);
  scheduler.RemoveAll();
  EXPECT_EQ(scheduler.Size(), 0u);
}

TEST(CronScheduler, FiresOnTheRealClock) {
  Runs runs;
  Scheduler scheduler(nullptr, Inline());
  ASSERT_TRUE(scheduler.AddFunc("*/1 * * * * ?", [&] { runs.Add(clock::WallTime()); }));
  std::unique_lock lock(runs.mu);
  EXPECT_TRUE(runs.cv.wait_for(lock, std::chrono::seconds(2), [&] { return !runs.at.empty(); }));
}

}  // namespace
}  // namespace tavix::cron
