// The application object: runs the HTTP front and the start-up units, and
// shuts down in order on the first SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/app/http_server.h"
#include "frame/app/middleware.h"
#include "frame/props/app_props.h"
#include "lib/log/logger.h"

namespace tavix::app {

// Makes the logger of a name (the logger service's NewDefaultLogger).
using LoggerMaker = std::function<log::LoggerPtr(const std::string& name)>;

class App {
 public:
  struct Parts {
    std::shared_ptr<props::AppProps> Props;
    LoggerMaker Logger;
    Middlewares Units;
    std::shared_ptr<HttpServer> Http;  // null while the service has no HTTP front
    // Components held only so that they live as long as the process.
    std::vector<std::shared_ptr<void>> KeepAlive;
  };
  explicit App(Parts parts);
  ~App();

  // The whole life of the service after wiring.
  Status Run();

 private:
  void ListenStopSignals();
  void ShutdownSequence();
  log::LoggerPtr L() const { return parts_.Logger("App"); }

  Parts parts_;
  std::jthread listener_;
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace tavix::app
