// `CloudService`: keeps the cloud's request-signature keys fresh. They come
// with the hub information of the user platform; a background task fetches it
// once the user-platform gateway can serve calls, retries a failure with
// back-off until the first refresh succeeds, and refreshes hourly afterwards.
#pragma once

#include <chrono>
#include <memory>

#include "data/platform/system.h"
#include "gateway/strategy/strategy_manager.h"
#include "http/cloud_sig.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::http {

// What the refresh needs of the user-platform gateway.
class HubInfoSource {
 public:
  virtual ~HubInfoSource() = default;
  // Whether calls can be served yet (the strategy manager has its providers).
  virtual bool Ready() const = 0;
  virtual Result<model::HubInfoBo> SystemGetHubInfo(const Context& ctx) = 0;
};

// The hub information through the strategy proxy; ready once the strategy
// manager has its providers.
std::shared_ptr<HubInfoSource> NewStrategyHubInfo(
    std::shared_ptr<gateway::ServiceStrategyManager> manager);

struct CloudServiceOptions {
  clock::ClockPtr clock;  // the system clock when unset
  // How often readiness is looked at before the first refresh.
  std::chrono::seconds ready_poll{1};
  std::chrono::seconds first_retry{10};
  std::chrono::seconds max_retry{300};
  std::chrono::seconds refresh{3600};
  // Bounds one fetch of the hub information.
  std::chrono::seconds fetch_timeout{30};
};

class CloudService {
 public:
  // Stops the refresh task and waits for it.
  virtual ~CloudService() = default;
  // Fetches the hub information and, when it carries a key set, replaces the
  // current set with it. A fetch failure is returned unchanged; a set that
  // does not parse leaves the current one and gives "parsing JWKS: <cause>".
  virtual Status InitRequestSig(const Context& ctx) = 0;
};

// Starts the refresh task at once.
std::unique_ptr<CloudService> NewCloudService(log::LoggerPtr logger,
                                              std::shared_ptr<HubInfoSource> source,
                                              std::shared_ptr<RequestSigKeys> keys,
                                              CloudServiceOptions options = {});

}  // namespace tavix::http
