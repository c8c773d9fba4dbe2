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
  // Graceful shutdown: stop accepting, close idle connections and wait,
  // without a time limit, for the requests in progress.
  virtual Status Shutdown(const Context& ctx) = 0;
};

}  // namespace tavix::app
