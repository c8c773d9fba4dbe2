#include "frame/helper/background_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "support/capture_logger.h"
#include "support/fake_clock.h"

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

using namespace std::chrono_literals;
using tavix::testing::CaptureLogger;
using tavix::testing::FakeClock;

TEST(BackgroundLoop, SleepsOnItsClockAndStopsASleepingTaskAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  {
    BackgroundLoop loop(nullptr, clock);
    loop.Start([&] {
      while (loop.SleepFor(10s)) ++runs;
      returned = true;
    });
    clock->AwaitWaiters(1);
    clock->Advance(9s);
    clock->AwaitWaiters(1);
    EXPECT_EQ(runs.load(), 0);
    clock->Advance(1s);
    while (runs.load() < 1) std::this_thread::yield();
    clock->AwaitWaiters(1);
    // Leaving the scope stops the loop with an hour of fake time still to go.
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(returned.load());
}

TEST(BackgroundLoop, AThrowingTaskIsLoggedAndStillJoined) {
  auto logger = std::make_shared<CaptureLogger>("loop");
  BackgroundLoop loop(logger);
  loop.Start([] { throw std::runtime_error("sweep failed"); });
  auto lines = logger->AwaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("sweep failed"), std::string::npos) << lines[0].message;
  loop.Stop();
  loop.Stop();  // a second stop is harmless
  // A stopped loop's sleep answers false at once, whatever the time asked.
  EXPECT_FALSE(loop.SleepFor(1h));
}

TEST(BackgroundLoop, StopWithoutStartAndASecondStartAreHandled) {
  { BackgroundLoop never_started(nullptr); }
  BackgroundLoop loop(nullptr);
  loop.Start([&] { loop.SleepFor(1h); });
  EXPECT_THROW(loop.Start([] {}), std::logic_error);
  loop.Stop();  // real clock: the hour's sleep ends at once
}

}  // namespace
}  // namespace tavix::helper
