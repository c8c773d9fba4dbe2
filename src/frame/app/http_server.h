// What the application needs of the HTTP front.
#pragma once

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::app {

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds and listens on the loopback address, then serves in a background
  // task and returns. A failure to bind or listen is this call's error, so
  // readiness is never reported for a service that cannot serve; later
  // failures of the listener are logged by the server itself.
  virtual Status Run(const Context& ctx) = 0;
  // Graceful shutdown: stop accepting, close idle connections and wait a
  // few seconds for the requests in progress; those still running then are
  // abandoned (their connections closed).
  virtual Status Shutdown(const Context& ctx) = 0;
  // After Shutdown: handlers were still running when it returned. They are
  // left to the process's end, so nothing they use may be destroyed.
  virtual bool LeftRequestsRunning() const { return false; }
};

}  // namespace tavix::app
