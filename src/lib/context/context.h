// A per-request (or per-task) carrier of values, cancellation and deadline.
// Contexts are immutable: With... builds a new context over its parent.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix {

// A typed key; each instance is a key of its own (compare by address).
template <typename T>
struct ContextKey {};

class Context {
 public:
  // The time base of deadlines: the monotonic time of a `clock::Clock`.
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  // The value stored under `key`, or nothing when absent or of another type.
  template <typename T>
  std::optional<T> Value(const ContextKey<T>& key) const {
    const std::any* v = Find(&key);
    if (v == nullptr) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }
  // Stores a value of any type under a key meant for T (so readers see
  // "another type"); for tests of that path.
  template <typename T>
  Context WithAnyValue(const ContextKey<T>& key, std::any value) const {
    return WithAny(&key, std::move(value));
  }

  // A child that keeps the values but none of the cancellation or deadline:
  // for work that must outlive the caller's request.
  Context WithoutCancel() const;
  // A child that is cancelled when `cancel` is called or the parent is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also done when the deadline passes on `clock`'s monotonic
  // time. Without a clock the child keeps its parent's clock (the real clock
  // at the root); one tree of contexts should use one clock.
  std::pair<Context, CancelFunc> WithDeadline(clock::SteadyTime deadline,
                                              clock::ClockPtr clock = nullptr) const;
  std::pair<Context, CancelFunc> WithTimeout(clock::Duration timeout,
                                             clock::ClockPtr clock = nullptr) const;

  std::optional<clock::SteadyTime> Deadline() const;
  // The time left until the deadline on the context's own clock (negative
  // once it has passed); nothing without a deadline.
  std::optional<clock::Duration> Remaining() const;
  // Why the context is done: Cancelled() or DeadlineExceeded(); empty while live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Blocks until the context is done or `timeout` has passed; true if done.
  bool WaitFor(clock::Duration timeout) const;
  void Wait() const;

  struct State;
  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithAny(const void* key, std::any value) const;
  const std::any* Find(const void* key) const;
  std::pair<Context, CancelFunc> WithState(std::optional<clock::SteadyTime> deadline,
                                           clock::ClockPtr clock) const;
  clock::ClockPtr ClockOf(clock::ClockPtr given) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace tavix
