/*
 * Calls a function until it succeeds, gives up, asks for a negative wait or reaches the attempt
 * limit, waiting in between. SimpleRetry owns the loop and waits as long as each attempt asks;
 * BackOffRetry wraps the function, substitutes a growing, partly random wait and hands the wrapper
 * to a fresh SimpleRetry. Options set values on these objects when Do starts. Do writes fields
 * without a lock, so calls on one object must not overlap.
 */
#include "lib/retry/retry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace tavix::retry {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// any_cast matches the exact type only, so each accepted integer type is tried in turn. Anything
// else, such as an unsigned value, gives nullopt, and Put then keeps the old setting.
std::optional<int64_t> AsInt(const std::any& v) {
  if (const int* i = std::any_cast<int>(&v)) return *i;
  if (const long* l = std::any_cast<long>(&v)) return *l;
  if (const long long* ll = std::any_cast<long long>(&v)) return *ll;
  return std::nullopt;
}

// The value must hold exactly T; otherwise the field silently keeps what it had. A lambda, for
// instance, has to be wrapped in SleeperFunc before it is put.
template <typename T>
void PutTyped(const std::any& v, T& field) {
  if (const T* t = std::any_cast<T>(&v)) field = *t;
}

class SimpleRetry : public Retry {
 public:
  void Put(std::string_view key, std::any value) override {
    if (key == "logger") {
      PutTyped(value, l_);
      // Do uses the logger without a null check, so a null one is replaced here.
      if (!l_) l_ = NonLogger();
    } else if (key == "sleeper") {
      PutTyped(value, sleeper_);
    } else if (key == "clock") {
      PutTyped(value, clock_);
      clock_ = clock::OrSystem(std::move(clock_));
    } else if (key == "init_index") {
      if (auto n = AsInt(value)) init_index_ = *n;
    } else if (key == "init_sleep_duration") {
      PutTyped(value, init_sleep_duration_);
    } else if (key == "context") {
      PutTyped(value, init_context_);
      if (!init_context_) init_context_ = std::make_shared<RetryContextImpl>();
    } else if (key == "max_retry_count") {
      if (auto n = AsInt(value)) max_retry_count_ = *n;
    }
  }

  // Options stay in effect for later calls on the same object, but the index starts again from
  // init_index_ each time. The failures returned are fixed errors; the function's own last error
  // is handed to the context.
  Status Do(const RetryFunc& fn, const std::vector<Option>& options) override {
    for (const auto& opt : options) opt(*this);
    l_->Debugf("Simple: initIndex: {}", init_index_);
    if (init_sleep_duration_ > Duration::zero()) {
      l_->Debugf("Simple: initSleepDuration: {} seconds",
                 duration_cast<seconds>(init_sleep_duration_).count());
      Sleep(init_sleep_duration_);
    }
    RetryContext& ctx = *init_context_;
    int64_t index = init_index_;
    while (true) {
      ++index;
      ctx.SetRetryIndex(static_cast<int>(index));
      ctx.SetLastRetryTimestamp(clock_->Now());
      l_->Debugf("[{}]: retry start", index);
      Attempt a = fn(ctx);
      ctx.SetLastRetryInterval(a.next_interval);
      ctx.SetLastRetryError(a.err);
      if (!a.err) {
        l_->Debugf("[{}]: retry success", index);
        return Ok();
      }
      l_->Warnf("[{}]: retry result with error: {}", index, a.err->Text());
      if (!a.try_again) {
        l_->Warnf("[{}]: Give up retry next", index);
        return Fail(ErrGiveUpRetry());
      }
      if (a.next_interval < Duration::zero()) {
        l_->Warnf("[{}]: invalid nextRetryInterval {}", index, a.next_interval.count());
        return Fail(ErrInvalidNextRetryInterval());
      }
      // The limit applies to the index, not to the calls made: with a limit of 3, an initial index
      // of 0 allows three calls and one of 2 allows a single call. Zero or less means no limit.
      if (max_retry_count_ > 0 && index >= max_retry_count_) {
        l_->Warnf("[{}]: exceed max retry count {}", index, max_retry_count_);
        return Fail(ErrExceedMaxRetryCount());
      }
      l_->Debugf("[{}]: retry after {} seconds", index,
                 duration_cast<seconds>(a.next_interval).count());
      Sleep(a.next_interval);
    }
  }

 private:
  void Sleep(Duration d) {
    // A custom sleeper is also called for a zero wait, while the clock is skipped then.
    if (sleeper_) {
      sleeper_(d);
    } else if (d > Duration::zero()) {
      clock_->SleepFor(d);
    }
  }

  std::shared_ptr<RetryLogger> l_ = NonLogger();
  SleeperFunc sleeper_;  // none: the clock's own wait
  clock::ClockPtr clock_ = clock::SystemClock();
  int64_t init_index_ = 0;
  // Negative, so there is no wait before the first attempt unless one is set.
  Duration init_sleep_duration_ = Duration(-1);
  std::shared_ptr<RetryContext> init_context_ = std::make_shared<RetryContextImpl>();
  int64_t max_retry_count_ = -1;
};

class BackOffRetry : public Retry {
 public:
  BackOffRetry()
      : r_(static_cast<uint64_t>(clock::SystemClock()->Now().time_since_epoch().count())) {}

  // Other keys are ignored here because Do passes the same options on to the inner SimpleRetry,
  // which handles them.
  void Put(std::string_view key, std::any value) override {
    if (key == "logger") {
      PutTyped(value, l_);
      if (!l_) l_ = NonLogger();
    }
  }

  void SetMaxIntervalSeconds(int n) { max_interval_seconds_ = n; }

  Status Do(const RetryFunc& fn, const std::vector<Option>& options) override {
    for (const auto& opt : options) opt(*this);
    // A new object for each call, so inner settings from an earlier call do not carry over.
    s_ = std::make_unique<SimpleRetry>();
    l_->Debugf("Backoff: randRange: {}, maxIntervalSeconds: {}", rand_range_,
               max_interval_seconds_);
    RetryFunc wrapper = [&](RetryContext& ctx) {
      Attempt a = fn(ctx);
      a.try_again = a.err.has_value() && a.try_again;
      // Replaces the wait the function asked for. Index 1 gives 2 seconds plus a spread of 0 to 9.
      a.next_interval = Interval(ctx.GetRetryIndex());
      return a;
    };
    return s_->Do(wrapper, options);
  }

 private:
  // 2^n seconds, capped at the maximum, plus the spread.
  Duration Interval(int n) {
    // Beyond 2^33 seconds (about 272 years) the wait no longer fits in the
    // duration type; there is no point in going further.
    int64_t p = int64_t{1} << std::clamp(n, 0, 33);
    // A maximum of zero or less means no cap. The spread is added after capping, so with the
    // default of 60, index 6 (64 seconds) waits 60 to 69.
    int64_t base =
        (max_interval_seconds_ > 0 && max_interval_seconds_ < p) ? max_interval_seconds_ : p;
    int64_t spread = 0;
    if (rand_range_ > 0) {
      spread = std::uniform_int_distribution<int64_t>(0, rand_range_ - 1)(r_);
    }
    return seconds(base + spread);
  }

  std::shared_ptr<RetryLogger> l_ = NonLogger();
  std::unique_ptr<SimpleRetry> s_;
  std::mt19937_64 r_;
  int64_t rand_range_ = 10;
  int64_t max_interval_seconds_ = 60;
};

}  // namespace

// Takes effect on a BackOffRetry only; the cast fails for the inner SimpleRetry, which receives
// the same option.
Option BackoffMaxIntervalSeconds(int n) {
  return [n](RetryConfig& c) {
    if (auto* b = dynamic_cast<BackOffRetry*>(&c)) b->SetMaxIntervalSeconds(n);
  };
}

Option UseClock(clock::ClockPtr clock) {
  // Put gets a copy of the pointer, so the option can be applied more than once, as BackOffRetry
  // does.
  return [clock = std::move(clock)](RetryConfig& c) { c.Put("clock", clock); };
}

std::unique_ptr<Retry> NewSimpleRetry() { return std::make_unique<SimpleRetry>(); }
std::unique_ptr<Retry> NewBackOff() { return std::make_unique<BackOffRetry>(); }

}  // namespace tavix::retry
