#include "http/vqs_setup.h"

namespace tavix::http {
namespace {

constexpr std::chrono::seconds kKeepSetUp{60};
constexpr std::chrono::seconds kKeepNotSetUp{10};

}  // namespace

VqsSetupCheck::VqsSetupCheck(LookUp look_up, log::LoggerPtr logger, clock::ClockPtr clock)
    : look_up_(std::move(look_up)), logger_(std::move(logger)), clock_(clock::OrSystem(std::move(clock))) {}

bool VqsSetupCheck::IsSetup() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !running_; });
  if (known_ && clock_->Steady() < valid_until_) return answer_;
  running_ = true;
  lock.unlock();
  Result<bool> got = look_up_ ? look_up_() : Result<bool>(Fail("no information page"));
  if (!got && logger_) logger_->Warnf("get vqs info failed: {}", got.error());
  lock.lock();
  answer_ = got.value_or(false);
  known_ = true;
  valid_until_ = clock_->Steady() + (answer_ ? kKeepSetUp : kKeepNotSetUp);
  running_ = false;
  cv_.notify_all();
  return answer_;
}

}  // namespace tavix::http
