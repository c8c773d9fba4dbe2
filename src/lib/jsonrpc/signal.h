// A signal that fires once and stays fired, releasing every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavix::jsonrpc {

class Signal {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when fired before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

}  // namespace tavix::jsonrpc
