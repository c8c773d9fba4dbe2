// The HTTP front as one component: the carried API description, the API
// object with the controllers bound to its slots, the request chain and the
// loopback server. A request runs through:
//   every path:   CORS, the panic handler (the error envelope), then
//   "/api/v1/":   the per-address limits, the environment switch, the
//                 shadow-mode guard and the caller's scopes, then
//   the API handler: "/swagger.json", "/docs", the route match (404/405),
//                 the scope check, the request-signature check, the operation.
// Nothing else is served (no profiler).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "frame/app/http_server.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "http/cloud_sig.h"
#include "http/controller/controller.h"
#include "http/guard/limits.h"
#include "http/server.h"
#include "http/vqs_setup.h"
#include "lib/clock/clock.h"
#include "lib/log/logger.h"

namespace tavix::http {

// The front's settings, read once from the properties.
struct HttpServerOptions {
  ServerOptions server;
  std::vector<std::string> trusted_proxies = {"127.0.0.1"};  // "http.trusted_proxies"
  std::vector<std::string> cors_origins;                     // "http.cors_origins"
  bool is_local = false;                                     // "IS_LOCAL" "true" on a test console
  httpsig::VerifySettings verify;                            // "http.signature.max_age"
  std::string vqs_api;  // "vqs.api": the cloud-side user service's base address
};

// "port.http", "http.max_connections", "http.body_memory_mb",
// "http.body_disk_mb", "http.body_timeout" (seconds), "http.trusted_proxies", "http.cors_origins",
// "http.signature.max_age", "vqs.api", and "IS_LOCAL" with "test.enable". The server's
// pool keeps apart the cheap requests (the description, the documentation, static files,
// status), sign-on and SCIM, the end users' operations with delegated log-in, and the
// administrator's operations.
HttpServerOptions HttpServerOptionsFromProps(const props::AppProps& props);

struct HttpServerParts {
  // Bound by initRoutes; a controller left empty keeps its operations' 501.
  controller::Controller controller;
  // The system controller whose request-mode steps run in the "/api/v1/"
  // group; `controller.System` when unset. One of the two is required.
  std::shared_ptr<controller::SystemController> modes;
  // Named loggers ("HttpServer", "PanicHandler", "ScopeMiddleware").
  std::function<log::LoggerPtr(const std::string&)> loggers;
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<guard::IDPRequestLimiter> idp_limiter;
  std::shared_ptr<const RequestSigKeys> sig_keys;
  // Whether the cloud-side user service is set up; made over the information
  // page at `vqs_api` when unset.
  std::shared_ptr<VqsSetupCheck> vqs_setup;
  // Runs after initRoutes and before the operations are composed (tests put
  // a handler of their own into a slot here).
  std::function<void(api::TavixDirectoryAPI&)> after_routes;
};

class HttpServer : public app::HttpServer {
 public:
  // The port the listener got (after Run).
  virtual int Port() const = 0;
  virtual api::TavixDirectoryAPI& API() = 0;
};

// Builds the whole front; fails when the description does not load or no
// system controller is given.
Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerParts parts, HttpServerOptions options);

// Sets the API object's error writer, documentation page, JSON reader and
// writer and shutdown hooks, and returns its handler with the scope check
// and then the request-signature check in front of every operation; both
// share `sig.is_local`.
api::Handler configureAPI(api::TavixDirectoryAPI& api, CloudSigSettings sig);

// The innermost handler builder: the handler unchanged.
api::Handler setupMiddlewares(api::Handler handler);

}  // namespace tavix::http
