/*
 * Runs and stops the start-up units. EndlessMiddleware blocks the thread in Run until Shutdown,
 * called from another thread, sets released_ and wakes it; units listed after it would start only
 * then.
 */
#include "frame/app/middleware.h"

namespace tavix::app {

Status Middlewares::Run(const InitContext& ctx) const {
  for (const auto& unit : units_) {
    if (auto st = unit->Run(ctx); !st) return st;
  }
  return Ok();
}

Status Middlewares::Shutdown(const Context& ctx) const {
  // Failures are collected, so one failing unit does not keep later ones from being shut down.
  Errors failures;
  for (const auto& unit : units_) {
    auto stoppable = std::dynamic_pointer_cast<StoppableMiddleware>(unit);
    if (!stoppable) continue;
    if (auto st = stoppable->Shutdown(ctx); !st) failures.Add(st.error());
  }
  if (auto err = failures.ToError()) return Fail(*err);
  return Ok();
}

Status EndlessMiddleware::Run(const InitContext&) {
  l_->Info("==========> APP STARTED <==========");
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    // Uses up the release, so another Run would wait again. A Shutdown that comes before Run
    // leaves the flag set, and Run then returns without blocking.
    released_ = false;
  }
  l_->Info("==========> APP STOPPED <==========");
  return Ok();
}

Status EndlessMiddleware::Shutdown(const Context&) {
  l_->Warn("shutting down...");
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  return Ok();
}

namespace {

class stopUnit final : public StoppableMiddleware {
 public:
  explicit stopUnit(std::function<void()> stop) : stop_(std::move(stop)) {}
  Status Run(const InitContext&) override { return Ok(); }
  Status Shutdown(const Context&) override {
    // An empty function would throw here, so `stop` must be callable.
    stop_();
    return Ok();
  }

 private:
  std::function<void()> stop_;
};

}  // namespace

std::shared_ptr<StoppableMiddleware> NewStopUnit(std::function<void()> stop) {
  return std::make_shared<stopUnit>(std::move(stop));
}

std::shared_ptr<EndlessMiddleware> NewEndlessMiddleware(log::LoggerPtr logger) {
  return std::make_shared<EndlessMiddleware>(std::move(logger));
}

}  // namespace tavix::app
