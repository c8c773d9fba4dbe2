// One request in flight: its ids and the queue its answers arrive on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/jsonrpc/message.h"

namespace tavix::jsonrpc {

// When a waiter under `ctx` looks again: at the deadline, or after a short
// while for a context without one (contexts have no wake-up hook, so a
// cancellation is noticed at that point).
inline std::chrono::steady_clock::time_point WakeUp(const Context& ctx) {
  if (auto d = ctx.Deadline()) return *d;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
}

class ClientSubscription;

class RequestOp {
 public:
  explicit RequestOp(std::vector<std::string> ids,
                     std::shared_ptr<ClientSubscription> sub = nullptr)
      : ids_(std::move(ids)), sub_(std::move(sub)) {}

  const std::vector<std::string>& ids() const { return ids_; }
  // The client subscription of a subscribe request; none otherwise.
  const std::shared_ptr<ClientSubscription>& sub() const { return sub_; }

  // Hands over an answer; never waits (the queue has room for every id).
  void Push(Message m) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      resp_.push_back(std::move(m));
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // Gives the request up with `err`; waiters wake with no answer.
  void Fail(const Error& err) { Finish(err); }
  // Ends the wait of a subscribe request, with `err` when it failed.
  void Finish(std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = std::move(err);
      closed_ = true;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  struct Answer {
    std::optional<Message> message;  // none when the request was given up
    std::optional<Error> err;
  };
  // Looks for an answer (or the end) for up to `spin` without sleeping,
  // yielding the processor meanwhile, so that an answer that comes soon
  // wakes no thread; true when one is there.
  bool Spin(std::chrono::nanoseconds spin) {
    if (ready_.load(std::memory_order_acquire)) return true;
    const auto until = std::chrono::steady_clock::now() + spin;
    do {
      std::this_thread::yield();
      if (ready_.load(std::memory_order_acquire)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // The next answer, or nothing when the context ended first.
  std::optional<Answer> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (resp_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      cv_.wait_until(lock, WakeUp(ctx));
    }
    if (!resp_.empty()) {
      Message m = std::move(resp_.front());
      resp_.pop_front();
      if (resp_.empty() && !closed_) ready_.store(false, std::memory_order_relaxed);
      return Answer{std::move(m), std::nullopt};
    }
    return Answer{std::nullopt, err_};
  }

 private:
  const std::vector<std::string> ids_;
  const std::shared_ptr<ClientSubscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> resp_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  // Written under mu_: an answer or the end is there (read without it).
  std::atomic<bool> ready_{false};
  std::optional<Error> err_;  // guarded by mu_
};

}  // namespace tavix::jsonrpc
