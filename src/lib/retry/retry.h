// Retry loops: a plain loop (`SimpleRetry`) and an exponential back-off with a
// random spread (`BackOffRetry`), configured by options.
#pragma once

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::retry {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// The state of one `Do`, shared with the retry function.
class RetryContext {
 public:
  virtual ~RetryContext() = default;
  virtual std::any Get(std::string_view key) const = 0;
  virtual std::optional<Error> GetLastRetryError() const = 0;
  // Nothing before the first attempt ended.
  virtual std::optional<Duration> GetLastRetryInterval() const = 0;
  // Nothing before the first attempt.
  virtual std::optional<TimePoint> GetLastRetryTimestamp() const = 0;
  virtual int GetRetryIndex() const = 0;
  virtual void Put(std::string_view key, std::any value) = 0;
  virtual void SetLastRetryError(std::optional<Error> err) = 0;
  virtual void SetLastRetryInterval(Duration interval) = 0;
  virtual void SetLastRetryTimestamp(TimePoint at) = 0;
  virtual void SetRetryIndex(int index) = 0;
};

// Keeps everything in one map; the built-in keys are "retry_index",
// "last_retry_timestamp", "last_retry_interval" and "last_retry_error".
class RetryContextImpl : public RetryContext {
 public:
  std::any Get(std::string_view key) const override;
  std::optional<Error> GetLastRetryError() const override;
  std::optional<Duration> GetLastRetryInterval() const override;
  std::optional<TimePoint> GetLastRetryTimestamp() const override;
  int GetRetryIndex() const override;
  void Put(std::string_view key, std::any value) override;
  void SetLastRetryError(std::optional<Error> err) override;
  void SetLastRetryInterval(Duration interval) override;
  void SetLastRetryTimestamp(TimePoint at) override;
  void SetRetryIndex(int index) override;

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// What one attempt answers: its error (none on success), whether to try
// again, and the wait before the next attempt.
struct Attempt {
  std::optional<Error> err;
  bool try_again = false;
  Duration next_interval{0};
};
using RetryFunc = std::function<Attempt(RetryContext& ctx)>;

class RetryLogger {
 public:
  virtual ~RetryLogger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Debug(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Warn(fmt::format(f, std::forward<Args>(args)...));
  }
};
// Discards everything; the default logger of both loops.
std::shared_ptr<RetryLogger> NonLogger();

using SleeperFunc = std::function<void(Duration)>;
// Waits on the system clock.
void DefaultSleeper(Duration d);

// The configuration operation that options use. Each key takes one value type
// (see the loops); a value of another type is ignored.
class RetryConfig {
 public:
  virtual ~RetryConfig() = default;
  virtual void Put(std::string_view key, std::any value) = 0;
};
using Option = std::function<void(RetryConfig&)>;

// "max_retry_count" with n: the number of attempts; below 1 means no limit.
Option MaxRetryCount(int n);
// "clock" with `clock`: the time of each attempt is read from it and, without
// a "sleeper", the waits between attempts pass on it.
Option UseClock(clock::ClockPtr clock);
// The largest back-off interval before the spread, in seconds (0 or less: no
// cap); only a BackOffRetry takes it.
Option BackoffMaxIntervalSeconds(int n);

class Retry : public RetryConfig {
 public:
  // Runs `fn` until it succeeds or the loop ends; the result is success or one
  // of the three errors below, never the function's own error (that one is
  // left in the context).
  virtual Status Do(const RetryFunc& fn, const std::vector<Option>& options = {}) = 0;
};

const Error& ErrGiveUpRetry();
const Error& ErrInvalidNextRetryInterval();
const Error& ErrExceedMaxRetryCount();

// Keys: "logger" (std::shared_ptr<RetryLogger>), "sleeper" (SleeperFunc),
// "clock" (clock::ClockPtr, the system clock by default), "init_index" (int),
// "init_sleep_duration" (Duration), "context" (std::shared_ptr<RetryContext>),
// "max_retry_count" (int).
std::unique_ptr<Retry> NewSimpleRetry();
// Intervals 2, 4, 8 ... seconds capped at 60 (see BackoffMaxIntervalSeconds),
// each plus 0 to 9 random seconds. Takes "logger"; the options are also given
// to the inner plain loop.
std::unique_ptr<Retry> NewBackOff();

}  // namespace tavix::retry
