#include "frame/helper/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "support/capture_logger.h"

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;

// The stop waits for a task still running, refuses later ones, and a task
// that throws is logged and counted as ended.
TEST(BackgroundTasks, StopWaitsForRunningTasksAndRefusesNewOnes) {
  auto logger = std::make_shared<CaptureLogger>("tasks");
  auto tasks = std::make_unique<BackgroundTasks>(logger);
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(tasks->Start([] { throw std::runtime_error("refresh failed"); }));
  logger->AwaitLines(1);
  EXPECT_TRUE(logger->Has("refresh failed"));
  ASSERT_TRUE(tasks->Start([&] {
    entered.count_down();
    release.wait();
    finished = true;
  }));
  entered.wait();

  std::jthread stopper([&] {
    tasks->Stop();
    EXPECT_TRUE(finished.load());  // the stop returned only once the task had
  });
  // The stop says it waits, and only then is the task let go.
  logger->AwaitLines(2);
  EXPECT_TRUE(logger->Has("waiting for 1 background tasks to end")) << logger->All();
  release.count_down();
  stopper.join();

  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks->Start([&] { ran = true; }));
  tasks.reset();  // a second stop, from the destructor
  EXPECT_FALSE(ran.load());
}

// Many short tasks: the ended ones are joined as new ones start, and every
// one runs.
TEST(BackgroundTasks, EveryTaskRunsOnce) {
  std::atomic<int> runs{0};
  {
    BackgroundTasks tasks(nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tasks.Start([&] { ++runs; }));
  }
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
}  // namespace tavix::helper
