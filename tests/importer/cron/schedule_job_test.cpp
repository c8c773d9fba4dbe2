// One-shot runs at a Unix time, on the fake clock.
#include "importer/cron/schedule_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/capture_logger.h"
#include "support/fake_clock.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::FakeClock;

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>("cron");
  // Built from the logger and the clock, so it has to be declared after them: members are
  // initialised in the order of declaration.
  ScheduleJob jobs{logger, clock};
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;  // guarded by mu

  std::function<void()> Job() {
    return [this] {
      std::lock_guard lock(mu);
      ++ran;
      cv.notify_all();
    };
  }
  // Waits without a time limit for at least `n` runs; Runs gives the exact number.
  void AwaitRuns(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran >= n; });
  }
  int Runs() {
    std::lock_guard lock(mu);
    return ran;
  }
  std::string Now(int64_t plus = 0) {
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(clock->Now().time_since_epoch()).count() + plus);
  }
};

TEST(ScheduleJob, RefusesEmptyUnreadableAndPastTimes) {
  Fixture f;
  auto empty = f.jobs.AddFunc("", f.Job());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "zero time at");
  auto abc = f.jobs.AddFunc("abc", f.Job());
  ASSERT_FALSE(abc);
  EXPECT_EQ(abc.error().Text(), "parsing Unix time \"abc\": invalid syntax");
  // One second ago is already refused, while the current second is accepted, as the next test
  // shows.
  auto past = f.jobs.AddFunc(f.Now(-1), f.Job());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "the execution time cannot be before the current time");
}

TEST(ScheduleJob, RunsAtItsTimeUnlessRemoved) {
  Fixture f;
  auto now = f.jobs.AddFunc(f.Now(), f.Job());
  ASSERT_TRUE(now);
  // Entry ids count up from 1 in the order of adding.
  EXPECT_EQ(*now, 1);
  f.AwaitRuns(1);  // the current second runs at once
  EXPECT_TRUE(f.logger->Has("[ScheduleJob] run: " + f.Now()));

  auto later = f.jobs.AddFunc(f.Now(60), f.Job());
  auto removed = f.jobs.AddFunc(f.Now(30), f.Job());
  ASSERT_TRUE(later && removed);
  EXPECT_EQ(*later, 2);
  EXPECT_EQ(*removed, 3);
  // Both jobs must be waiting on the fake clock before one is removed and time moves.
  f.clock->AwaitWaiters(2);
  f.jobs.Remove(*removed);
  f.jobs.Remove(42);  // unknown: nothing happens
  f.clock->AwaitWaiters(1);
  // Passes the removed job's time at 30 seconds but stops one second short of the other's at 60,
  // so the count must still be 1.
  f.clock->Advance(std::chrono::seconds(59));
  f.clock->AwaitWaiters(1);
  EXPECT_EQ(f.Runs(), 1);
  f.clock->Advance(std::chrono::seconds(1));
  f.AwaitRuns(2);
  f.clock->Advance(std::chrono::hours(1));
  // An hour later the count is unchanged: a one-shot does not repeat, and the removed job stays
  // silent.
  EXPECT_EQ(f.Runs(), 2);
}

}  // namespace
}  // namespace tavix::importer
