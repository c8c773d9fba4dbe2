#include "frame/helper/background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lib/errors/errs.h"
#include "support/capture_logger.h"

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;

TEST(SafeBackgroundTask, AnyThrownValueLeavesOneWarningWithAStack) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"other value", [] { throw 42; }, "unknown exception"},
      {"raised coded error",
       [] {
         throw errs::RaisedError(
             errs::NewErrorByMsg("CODE_DIRECTORY_DB", "connection refused").AsError());
       },
       "CODE_DIRECTORY_DB: connection refused"},
  };
  for (const auto& c : cases) {
    auto logger = std::make_shared<CaptureLogger>("task");
    SafeBackgroundTask(logger, c.fn);
    auto lines = logger->AwaitLines(1);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, log::Level::kWarning) << c.name;
    const std::string& text = lines[0].message;
    EXPECT_NE(text.find("SafeBackgroundTask recovered from panic: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // The stack trace follows the caught value, one frame per line.
    EXPECT_NE(text.find("\n\t"), std::string::npos) << text;
  }
  // Still here: the failures ended only their own tasks.
  SUCCEED();
}

TEST(SafeBackgroundTask, ReturnsAtOnceAndLogsNothingOnSuccess) {
  auto logger = std::make_shared<CaptureLogger>("task");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, done = false;
  SafeBackgroundTask(logger, [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });  // runs only once the caller went on
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  // A later failing task's line is the first line: the good task wrote none.
  SafeBackgroundTask(logger, [] { throw std::logic_error("second"); });
  auto lines = logger->AwaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("second"), std::string::npos);
}

}  // namespace
}  // namespace tavix::helper
