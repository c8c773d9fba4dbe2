// Readiness reporting to the service manager ("NOTIFY_SOCKET") and the
// "started" marker file in the workspace.
#pragma once

#include <memory>
#include <string>

#include "frame/app/middleware.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::sdnotify {

class SDNotifyService {
 public:
  virtual ~SDNotifyService() = default;
  // Sends "READY=1\n"; one second later, the status and the marker file.
  virtual void NotifyReady() = 0;
};

// `workspace` is the folder of the "started" marker ("path.workspace");
// `clock` times the delayed status (the real clock when unset).
std::shared_ptr<SDNotifyService> NewSDNotifyService(log::LoggerPtr logger, std::string workspace,
                                                    clock::ClockPtr clock = nullptr);

// Sends one datagram to the socket named by "NOTIFY_SOCKET"; "No socket" when
// the variable is unset or empty.
Status notifyNewState(const std::string& state);

// The status message: "STATUS=" and the status object in compact JSON.
std::string StatusMessage(const std::string& controller_status);

// The first start-up unit: reports readiness and always succeeds.
class SDNotifyMiddleware : public app::Middleware {
 public:
  explicit SDNotifyMiddleware(std::shared_ptr<SDNotifyService> s) : s_(std::move(s)) {}
  Status Run(const app::InitContext&) override {
    s_->NotifyReady();
    return Ok();
  }

 private:
  std::shared_ptr<SDNotifyService> s_;
};

std::shared_ptr<SDNotifyMiddleware> NewSDNotifyMiddleware(std::shared_ptr<SDNotifyService> s);

}  // namespace tavix::sdnotify
