/*
 * Loads the cloud's request-signature keys from the hub information into the shared
 * RequestSigKeys, from a background task that lives as long as the service. The task waits until
 * the source is ready, then calls InitRequestSig over and over; the outcome decides only how long
 * it sleeps in between. The source hides the strategy manager behind two calls.
 */
#include "http/cloud_service.h"

#include <algorithm>

#include "frame/helper/background_loop.h"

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
        loop_(l_, options_.clock) {
    // Started in the body, when every member the loop reads has been built.
    loop_.Start([this] { RefreshLoop(); });
  }

  Status InitRequestSig(const Context& ctx) override {
    // The timeout bounds the fetch alone; the context is released before the answer is looked at,
    // on success and failure alike.
    auto [fetch_ctx, cancel] = ctx.WithTimeout(options_.fetch_timeout);
    Result<model::HubInfoBo> info = source_->SystemGetHubInfo(fetch_ctx);
    cancel();
    if (!info) return Fail(info.error());
    // An answer without keys counts as success and leaves the loaded set in place.
    if (info->SigJwks.empty()) return Ok();
    l_->Debugf("init request sig: {}", info->SigJwks.data);
    return keys_->Load(info->SigJwks.data);
  }

 private:
  // Before the gateway has its providers every call fails, so the first try
  // waits for them. Failures are retried with back-off until the first
  // success; from then on the keys are refreshed hourly.
  void RefreshLoop() {
    while (!source_->Ready()) {
      if (!loop_.SleepFor(options_.ready_poll)) return;
    }
    clock::Duration retry = options_.first_retry;
    bool succeeded = false;
    for (;;) {
      Status st = InitRequestSig(Context::Background());
      if (!st) l_->Warnf("Failed to init request sig: {}", st.error());
      succeeded = succeeded || st.has_value();
      // With the defaults, failing tries are followed by waits of 10, 20, 40, 80, 160 and then 300
      // seconds, as 320 is over the limit. `succeeded` never goes back to false, so a later
      // failure waits the full 3600 seconds, with the last loaded keys still in use.
      clock::Duration wait = succeeded ? clock::Duration(options_.refresh) : retry;
      if (!succeeded) retry = std::min<clock::Duration>(retry * 2, options_.max_retry);
      if (!loop_.SleepFor(wait)) return;
    }
  }

  log::LoggerPtr l_;
  std::shared_ptr<HubInfoSource> source_;
  std::shared_ptr<RequestSigKeys> keys_;
  const CloudServiceOptions options_;
  helper::BackgroundLoop loop_;  // last: stopped before the members it uses go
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
