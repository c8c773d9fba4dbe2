/*
 * Turns one boolean setting into an environment name and caches the name behind a reader-writer
 * lock. The yes/no queries both go through GetCurrentEnvironment, which serves a fresh entry under
 * the shared lock and otherwise calls refreshEnvironmentCache, which takes the exclusive one.
 * SetVqsEnv fills the cache itself, and InvalidateCache empties it so that the next query reads
 * the setting again.
 */
#include "frame/env/env_manager.h"

#include <mutex>

namespace tavix::env {
namespace {

class EnvManagerImpl : public EnvManager {
 public:
  EnvManagerImpl(std::shared_ptr<cfgs::LocalConfigs> cfg, log::LoggerPtr l, clock::ClockPtr clock)
      : cfg_(std::move(cfg)), log_(std::move(l)), clock_(clock::OrSystem(std::move(clock))) {}

  Result<std::string> GetCurrentEnvironment(const Context&) override {
    {
      // This lock must be released before the refresh starts: a std::shared_mutex cannot be
      // upgraded, and taking it exclusively while still holding it shared could deadlock.
      std::shared_lock lock(cache_mu_);
      if (Fresh()) return cached_environment_;
    }
    return refreshEnvironmentCache();
  }

  Result<bool> IsVQSEnabled(const Context& ctx) override {
    auto env = GetCurrentEnvironment(ctx);
    if (!env) return Fail(env.error());
    return *env == kVqs;
  }

  Result<bool> IsQRVEnabled(const Context& ctx) override {
    auto env = GetCurrentEnvironment(ctx);
    if (!env) return Fail(env.error());
    return *env == kQrv;
  }

  Status SetVqsEnv(bool on) override {
    std::string env(on ? kVqs : kQrv);
    {
      // Held across both the write and the cache update, so no refresh can read the old setting
      // and cache it after the new one.
      std::unique_lock lock(cache_mu_);
      if (auto st = cfg_->SetBool(cfgs::kVqsEnable, on); !st) {
        log_->Warnf("[EnvManager] Failed to set VQS config: {}", st.error());
        return st;
      }
      cached_environment_ = env;
      last_environment_check_ = clock_->Steady();
    }
    log_->Debugf("[EnvManager] Environment type updated via SetVqsEnv: {}", env);
    return Ok();
  }

  void InvalidateCache() override {
    std::unique_lock lock(cache_mu_);
    cached_environment_.clear();
    last_environment_check_ = {};
    log_->Debug("[EnvManager] Environment cache invalidated");
  }

 private:
  // The caller must hold cache_mu_, shared or exclusive. An entry 599 seconds old is still served;
  // at exactly 600 it is read again.
  bool Fresh() const {
    return !cached_environment_.empty() &&
           clock_->Steady() - last_environment_check_ < environment_cache_ttl_;
  }

  Result<std::string> refreshEnvironmentCache() {
    std::unique_lock lock(cache_mu_);
    // Checked again because several callers may have found the entry stale and queued for the
    // lock. The first reads the setting and the rest use its answer.
    if (Fresh()) return cached_environment_;
    auto on = cfg_->GetDefBool(cfgs::kVqsEnable, false);
    if (!on) {
      log_->Warnf("[EnvManager] Failed to get VQS config: {}", on.error());
      // The check time is left alone, so the next query tries again. An absent setting is no
      // failure: it counts as false and gives "qrv".
      return Fail(Error::Wrap(on.error(), "failed to determine VQS status"));
    }
    cached_environment_ = std::string(*on ? kVqs : kQrv);
    last_environment_check_ = clock_->Steady();
    log_->Debugf("[EnvManager] Environment type refreshed: {}", cached_environment_);
    return cached_environment_;
  }

  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  log::LoggerPtr log_;
  const clock::ClockPtr clock_;
  const std::chrono::seconds environment_cache_ttl_{600};
  std::shared_mutex cache_mu_;  // guards cached_environment_ and last_environment_check_
  std::string cached_environment_;
  clock::SteadyTime last_environment_check_{};
};

}  // namespace

std::shared_ptr<EnvManager> NewEnvManager(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                          log::LoggerPtr logger, clock::ClockPtr clock) {
  return std::make_shared<EnvManagerImpl>(std::move(cfg), std::move(logger), std::move(clock));
}

}  // namespace tavix::env
