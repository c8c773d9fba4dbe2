#include "importer/sync_done_checker.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/cfgs/config_keys.h"

namespace tavix::importer {
namespace {

class syncDoneChecker final : public SyncDoneChecker {
 public:
  syncDoneChecker(std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
                  std::shared_ptr<cfgs::LocalConfigs> cfg, log::LoggerPtr logger,
                  SyncDoneCheckerOptions options)
      : strategy_manager_(std::move(strategy_manager)),
        cfg_(std::move(cfg)),
        log_(std::move(logger)),
        timeout_(options.timeout),
        clock_(clock::OrSystem(std::move(options.clock))) {}

  ~syncDoneChecker() override {
    std::thread waiter;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      waiter.swap(waiter_);
    }
    cv_.notify_all();
    if (waiter.joinable()) waiter.join();
  }

  Status SyncDone(const Context& ctx) override {
    if (auto s = strategy_manager_->Strategy().UserSyncDone(ctx); !s) {
      log_->Warnf("[SyncDone] user_syncDone failed: {}", s.error());
      return s;
    }
    if (auto s = cfg_->SetBool(cfgs::kSyncDone, true); !s) {
      log_->Warnf("[SyncDone] set sync.done failed: {}", s.error());
      return s;
    }
    return Ok();
  }

  void SyncDoneWithTimeout(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (stop_) return;
    deadline_ = clock_->Steady() + timeout_;
    if (pending_) {
      cv_.notify_all();
      return;
    }
    // A new series. The waiter of the last one has finished (it cleared
    // `pending_` as its last step), so joining it here does not block.
    pending_ = true;
    if (waiter_.joinable()) waiter_.join();
    waiter_ = std::thread([this, ctx = ctx.WithoutCancel()] { Wait(ctx); });
  }

 private:
  void Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
      clock::SteadyTime due = deadline_;
      clock_->WaitUntil(lock, cv_, due, [&] { return stop_ || deadline_ != due; });
      if (stop_) break;
      if (deadline_ != due || clock_->Steady() < due) continue;
      lock.unlock();
      SyncDone(ctx);
      lock.lock();
      // A call that came while the signal was being sent starts the wait again.
      if (deadline_ == due) break;
    }
    pending_ = false;
  }

  const std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager_;
  const std::shared_ptr<cfgs::LocalConfigs> cfg_;
  const log::LoggerPtr log_;
  const clock::Duration timeout_;
  const clock::ClockPtr clock_;

  std::mutex mu_;
  std::condition_variable cv_;    // the deadline moved, or the checker goes
  clock::SteadyTime deadline_{};  // guarded by mu_: when the pending signal is due
  bool pending_ = false;          // guarded by mu_: a waiter runs
  bool stop_ = false;             // guarded by mu_
  std::thread waiter_;            // guarded by mu_
};

}  // namespace

std::unique_ptr<SyncDoneChecker> NewSyncDoneChecker(
    std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager,
    std::shared_ptr<cfgs::LocalConfigs> cfg, log::LoggerPtr logger,
    SyncDoneCheckerOptions options) {
  return std::make_unique<syncDoneChecker>(std::move(strategy_manager), std::move(cfg),
                                           std::move(logger), std::move(options));
}

}  // namespace tavix::importer
