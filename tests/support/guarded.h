// A value that a test sets while server threads read it (canned answers of a
// double, for instance). A test's requests often reach the server from
// another process (curl), so nothing but this lock orders the two sides:
// every access takes it and each side sees the whole value.
#pragma once

#include <mutex>
#include <utility>

namespace tavix::testing {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guarded& operator=(T value) {
    std::lock_guard l(mu_);
    value_ = std::move(value);
    return *this;
  }
  // A copy of the value.
  T Get() const {
    std::lock_guard l(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace tavix::testing
