// The typed receiving queue of a client subscription, and Notifier::Notify
// for values nlohmann-json can encode. Include only where the full nlohmann
// header is wanted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/jsonrpc/args_json.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/subscription.h"

namespace tavix::jsonrpc {

// A queue of T with room for `capacity` values; with no room (the default)
// a value is handed over only to a reader that waits for it.
template <typename T>
class SubscriptionQueue : public ValueSink {
 public:
  explicit SubscriptionQueue(size_t capacity = 0) : capacity_(capacity) {}

  // The next value, or nothing when `timeout` passed first.
  std::optional<T> Receive(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      ++waiting_;
      wake = wake_;
    }
    if (wake) wake();
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty(); });
    --waiting_;
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    wake = wake_;
    lock.unlock();
    if (capacity_ > 0 && wake) wake();  // room again
    return value;
  }

  Result<std::any> Decode(std::string_view raw) const override {
    return JsonArg<T>(false).decode(raw);
  }
  bool TryPut(std::any& value) override {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_ + waiting_) return false;
      items_.push_back(std::any_cast<T>(std::move(value)));
    }
    cv_.notify_one();
    return true;
  }
  void SetWaker(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;         // guarded by mu_
  size_t waiting_ = 0;          // guarded by mu_; readers waiting now
  std::function<void()> wake_;  // guarded by mu_
};

template <typename T>
Status Notifier::Notify(const ID& id, const T& value) {
  Result<std::string> encoded = [&]() -> Result<std::string> {
    try {
      nlohmann::json j = value;
      return EncodeJson(j);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  return NotifyRaw(id, std::move(encoded));
}

}  // namespace tavix::jsonrpc
