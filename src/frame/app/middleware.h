// Start-up units: run in order at start, the stoppable ones shut down in the
// same order on SIGINT or SIGTERM.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::app {

// The context the units run with: never cancelled, no deadline, no values.
using InitContext = Context;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual Status Run(const InitContext& ctx) = 0;
};

class StoppableMiddleware : public Middleware {
 public:
  virtual Status Shutdown(const Context& ctx) = 0;
};

class Middlewares {
 public:
  Middlewares() = default;
  explicit Middlewares(std::vector<std::shared_ptr<Middleware>> units) : units_(std::move(units)) {}
  // Runs each unit in order; stops at the first failure and returns it.
  Status Run(const InitContext& ctx) const;
  // Shuts every stoppable unit down in order; one failure is returned as it
  // is, several as one error list.
  Status Shutdown(const Context& ctx) const;
  const std::vector<std::shared_ptr<Middleware>>& units() const { return units_; }

 private:
  std::vector<std::shared_ptr<Middleware>> units_;
};

// The last unit: holds the main task until the shutdown releases it.
class EndlessMiddleware : public StoppableMiddleware {
 public:
  explicit EndlessMiddleware(log::LoggerPtr logger) : l_(std::move(logger)) {}
  Status Run(const InitContext& ctx) override;
  Status Shutdown(const Context& ctx) override;

 private:
  log::LoggerPtr l_;
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;  // room for exactly one pending release
};

std::shared_ptr<EndlessMiddleware> NewEndlessMiddleware(log::LoggerPtr logger);

// A unit that does nothing at the start and runs `stop` at the shutdown:
// for a component whose work in progress must end with the service.
std::shared_ptr<StoppableMiddleware> NewStopUnit(std::function<void()> stop);

}  // namespace tavix::app
