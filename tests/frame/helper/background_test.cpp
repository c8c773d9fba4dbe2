#include "frame/helper/background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lib/errors/errs.h"

namespace tavix::helper {
namespace {

// Keeps every line written to it and lets a test await them.
class CapturingLogger : public log::Logger, public std::enable_shared_from_this<CapturingLogger> {
 public:
  log::LoggerPtr CreateChildLogger(std::string_view) override { return shared_from_this(); }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override {
    return shared_from_this();
  }
  const std::string& Name() const override { return name_; }
  void Write(log::Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
    cv_.notify_all();
  }
  [[noreturn]] void Exit() override { std::abort(); }
  bool Enabled(log::Level) const override { return true; }

  std::vector<std::pair<log::Level, std::string>> AwaitLines(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::string name_ = "task";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;  // guarded by mu_
};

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
    auto logger = std::make_shared<CapturingLogger>();
    SafeBackgroundTask(logger, c.fn);
    auto lines = logger->AwaitLines(1);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].first, log::Level::kWarning) << c.name;
    const std::string& text = lines[0].second;
    EXPECT_NE(text.find("SafeBackgroundTask recovered from panic: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // The stack trace follows the caught value, one frame per line.
    EXPECT_NE(text.find("\n\t"), std::string::npos) << text;
  }
  // Still here: the failures ended only their own tasks.
  SUCCEED();
}

TEST(SafeBackgroundTask, ReturnsAtOnceAndLogsNothingOnSuccess) {
  auto logger = std::make_shared<CapturingLogger>();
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
  EXPECT_NE(lines[0].second.find("second"), std::string::npos);
}

}  // namespace
}  // namespace tavix::helper
