#include "http/cloud_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "frame/helper/background.h"

namespace tavix::http {
namespace {

class strategyHubInfo final : public HubInfoSource {
 public:
  explicit strategyHubInfo(std::shared_ptr<gateway::ServiceStrategyManager> manager)
      : manager_(std::move(manager)) {}
  bool Ready() const override { return manager_->HasProviders(); }
  Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) override {
    return manager_->Strategy().SystemGetHubInfo(ctx);
  }

 private:
  std::shared_ptr<gateway::ServiceStrategyManager> manager_;
};

class cloudService final : public CloudService {
 public:
  cloudService(log::LoggerPtr logger, std::shared_ptr<HubInfoSource> source,
               std::shared_ptr<RequestSigKeys> keys, CloudServiceOptions options)
      : l_(std::move(logger)),
        source_(std::move(source)),
        keys_(std::move(keys)),
        options_(std::move(options)),
        clock_(clock::OrSystem(options_.clock)) {
    helper::SafeBackgroundTask(l_, [this] {
      // Whatever ends the loop, the destructor must not wait for ever.
      struct Done {
        cloudService* s;
        ~Done() {
          std::lock_guard lock(s->mu_);
          s->done_ = true;
          s->cv_.notify_all();
        }
      } done{this};
      RefreshLoop();
    });
  }

  ~cloudService() override {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
  }

  Status InitRequestSig(const Context& ctx) override {
    auto [fetch_ctx, cancel] = ctx.WithTimeout(options_.fetch_timeout);
    Result<model::HubInfoBo> info = source_->SystemGetHubInfo(fetch_ctx);
    cancel();
    if (!info) return Fail(info.error());
    if (info->SigJwks.empty()) return Ok();
    l_->Debugf("init request sig: {}", info->SigJwks.data);
    return keys_->Load(info->SigJwks.data);
  }

 private:
  // Before the gateway has its providers every call fails, so the first try
  // waits for them. Failures are retried with back-off until the first
  // success; from then on the keys are refreshed hourly.
  void RefreshLoop() {
    auto stopped = [this] { return stop_; };
    std::unique_lock lock(mu_);
    while (!source_->Ready()) {
      if (clock_->WaitFor(lock, cv_, options_.ready_poll, stopped)) return;
    }
    clock::Duration retry = options_.first_retry;
    bool succeeded = false;
    while (!stop_) {
      lock.unlock();
      Status st = InitRequestSig(Context::Background());
      if (!st) l_->Warnf("Failed to init request sig: {}", st.error());
      lock.lock();
      succeeded = succeeded || st.has_value();
      clock::Duration wait = succeeded ? clock::Duration(options_.refresh) : retry;
      if (!succeeded) retry = std::min<clock::Duration>(retry * 2, options_.max_retry);
      if (clock_->WaitFor(lock, cv_, wait, stopped)) return;
    }
  }

  log::LoggerPtr l_;
  std::shared_ptr<HubInfoSource> source_;
  std::shared_ptr<RequestSigKeys> keys_;
  const CloudServiceOptions options_;
  clock::ClockPtr clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  bool done_ = false;  // guarded by mu_
};

}  // namespace

std::shared_ptr<HubInfoSource> NewStrategyHubInfo(
    std::shared_ptr<gateway::ServiceStrategyManager> manager) {
  return std::make_shared<strategyHubInfo>(std::move(manager));
}

std::unique_ptr<CloudService> NewCloudService(log::LoggerPtr logger,
                                              std::shared_ptr<HubInfoSource> source,
                                              std::shared_ptr<RequestSigKeys> keys,
                                              CloudServiceOptions options) {
  return std::make_unique<cloudService>(std::move(logger), std::move(source), std::move(keys),
                                        std::move(options));
}

}  // namespace tavix::http
