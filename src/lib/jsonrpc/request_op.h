// One request in flight: its ids and the queue its answers arrive on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    }
    cv_.notify_all();
  }

  // True when Wait would return at once with an answer or the request's end.
  bool Ready() {
    std::lock_guard lock(mu_);
    return !resp_.empty() || closed_;
  }
  // Wakes the caller in WaitReady, whether or not an answer is there (the
  // stream client offers it the reading role this way).
  void Nudge() {
    {
      std::lock_guard lock(mu_);
      nudged_ = true;
    }
    cv_.notify_all();
  }
  // Whether Nudge was called since the last call of this.
  bool TakeNudge() {
    std::lock_guard lock(mu_);
    return std::exchange(nudged_, false);
  }
  // Waits until the request is Ready, a nudge is pending or the context's
  // wake-up time passes (see WakeUp); takes nothing.
  void WaitReady(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (ctx.Done()) return;
    cv_.wait_until(lock, WakeUp(ctx), [&] { return !resp_.empty() || closed_ || nudged_; });
  }

  struct Answer {
    std::optional<Message> message;  // none when the request was given up
    std::optional<Error> err;
  };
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
  std::optional<Error> err_;  // guarded by mu_
  bool nudged_ = false;       // guarded by mu_; Nudge called since the last TakeNudge
};

}  // namespace tavix::jsonrpc
