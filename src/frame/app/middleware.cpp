#include "frame/app/middleware.h"

namespace tavix::app {

Status Middlewares::Run(const InitContext& ctx) const {
  for (const auto& unit : units_) {
    if (auto st = unit->Run(ctx); !st) return st;
  }
  return Ok();
}

Status Middlewares::Shutdown(const Context& ctx) const {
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

std::shared_ptr<EndlessMiddleware> NewEndlessMiddleware(log::LoggerPtr logger) {
  return std::make_shared<EndlessMiddleware>(std::move(logger));
}

}  // namespace tavix::app
