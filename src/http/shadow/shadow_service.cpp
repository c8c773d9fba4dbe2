/*
 * Answers whether the console is in shadow mode from a cached value and asks the console-core
 * client once that value has run out. One caller does the look-up with the mutex released, while
 * others that miss the cache wait on the condition variable and take the same result, error
 * included. Only a successful answer enters the cache, so a call that comes after a failure has
 * ended asks again.
 */
#include "http/shadow/shadow_service.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace tavix::shadow {

namespace {

constexpr std::chrono::seconds kLifetime{30};

class shadowService final : public ShadowService {
 public:
  shadowService(log::LoggerPtr logger, std::shared_ptr<rest::ZorvoAPI> zorvo, clock::ClockPtr clock)
      : l_(std::move(logger)),
        zorvo_(std::move(zorvo)),
        clock_(clock::OrSystem(std::move(clock))) {}

  Result<bool> IsShadowMode() override {
    std::unique_lock lock(mu_);
    if (cached_ && clock_->Steady() < cached_until_) return *cached_;
    if (running_) {
      // Another caller's look-up is under way: take its answer.
      uint64_t gen = generation_;
      // Comparing with the generation seen before the wait, rather than testing running_, lets a
      // waiter leave even if a further look-up has begun by the time it wakes.
      cv_.wait(lock, [&] { return generation_ != gen; });
      return last_;
    }
    running_ = true;
    lock.unlock();
    Result<bool> answer = LookUp();
    lock.lock();
    if (answer) {
      cached_ = *answer;
      // The lifetime counts from the end of the look-up, so a slow answer is still kept for the
      // full 30 seconds.
      cached_until_ = clock_->Steady() + kLifetime;
    }
    last_ = answer;
    running_ = false;
    ++generation_;
    cv_.notify_all();
    return answer;
  }

 private:
  // On a background context: bounded by the console-core client's own limit.
  Result<bool> LookUp() {
    auto info = zorvo_->GetSelfConsoleGroupInfo(Context::Background());
    if (!info) {
      l_->Warnf("get shadow mode failed: {}", info.error());
      return Fail(info.error());
    }
    return rest::IsShadow(*info);
  }

  log::LoggerPtr l_;
  std::shared_ptr<rest::ZorvoAPI> zorvo_;
  clock::ClockPtr clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::optional<bool> cached_;
  clock::SteadyTime cached_until_{};
  bool running_ = false;
  uint64_t generation_ = 0;
  Result<bool> last_ = false;
};

}  // namespace

std::shared_ptr<ShadowService> NewShadowService(log::LoggerPtr logger,
                                                std::shared_ptr<rest::ZorvoAPI> zorvo,
                                                clock::ClockPtr clock) {
  return std::make_shared<shadowService>(logger->CreateChildLogger("ShadowService"),
                                         std::move(zorvo), std::move(clock));
}

}  // namespace tavix::shadow
