// The sync-done signal: tells the user platform that a burst of user changes
// has ended (`UserSyncDone`) and sets the local setting "sync.done".
#pragma once

#include <memory>

#include "frame/cfgs/local_configs.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::importer {

class SyncDoneChecker {
 public:
  virtual ~SyncDoneChecker() = default;
  // Sends the signal now; "sync.done" is set only once the platform took it.
  virtual Status SyncDone(const Context& ctx) = 0;
  // Sends the signal `timeout` after the last call of a series, on a context
  // of its own (the callers' cancellation does not reach it).
  virtual void SyncDoneWithTimeout(const Context& ctx) = 0;
};

struct SyncDoneCheckerOptions {
  clock::Duration timeout = std::chrono::seconds(60);
  clock::ClockPtr clock;  // the system clock when null
};

// Destroying the checker stops a pending countdown without signalling and
// joins its waiter.
std::unique_ptr<SyncDoneChecker> NewSyncDoneChecker(
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<cfgs::LocalConfigs> cfg, log::LoggerPtr logger,
    SyncDoneCheckerOptions options = {});

}  // namespace tavix::importer
