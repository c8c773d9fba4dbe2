// Whether the cloud-side user service is set up for this console, as its
// information page says. A caller claiming to be that service is believed
// only while it is: the answer is kept 60 s when true and 10 s otherwise (a
// failure counts as false), and one look-up runs at a time, the other
// callers waiting for its answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::http {

class VqsSetupCheck {
 public:
  // Answers the page's "is_setup".
  using LookUp = std::function<Result<bool>()>;
  VqsSetupCheck(LookUp look_up, log::LoggerPtr logger, clock::ClockPtr clock = nullptr);

  // The look-up runs apart from any request (the page's client bounds it),
  // so one caller's cancellation is never kept as the answer.
  bool IsSetup();

 private:
  LookUp look_up_;
  log::LoggerPtr logger_;
  clock::ClockPtr clock_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool running_ = false;
  bool answer_ = false;
  clock::SteadyTime valid_until_{};
  bool known_ = false;
};

}  // namespace tavix::http
