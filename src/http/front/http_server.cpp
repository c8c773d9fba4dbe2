#include "http/front/http_server.h"

#include <chrono>
#include <cstdlib>

#include "api/description/description.h"
#include "api/json_reader.h"
#include "api/producers.h"
#include "gateway/rest/vqs_info.h"
#include "http/api_group.h"
#include "http/controller/routes.h"
#include "http/controller/scim_failed_responder.h"
#include "http/cors.h"
#include "http/guard/front_guards.h"
#include "http/idp_request_limiter.h"
#include "http/ipc_local_only.h"
#include "http/local_mode.h"
#include "http/panic_handler.h"
#include "http/scope_middleware.h"

namespace tavix::http {
namespace {

class httpServer final : public HttpServer {
 public:
  httpServer(std::shared_ptr<api::TavixDirectoryAPI> rest_api, controller::Controller controller,
             std::shared_ptr<controller::SystemController> modes, log::LoggerPtr logger)
      : rest_api_(std::move(rest_api)),
        controller_(std::move(controller)),
        modes_(std::move(modes)),
        logger_(std::move(logger)) {}

  void SetServer(std::unique_ptr<Server> server) { http_server_ = std::move(server); }

  Status Run(const Context& ctx) override { return http_server_->Run(ctx); }
  Status Shutdown(const Context& ctx) override { return http_server_->Shutdown(ctx); }
  bool LeftRequestsRunning() const override { return http_server_->LeftRequestsRunning(); }
  int Port() const override { return http_server_->Port(); }
  api::TavixDirectoryAPI& API() override { return *rest_api_; }

 private:
  std::shared_ptr<api::TavixDirectoryAPI> rest_api_;
  controller::Controller controller_;  // the steps and slots call into these
  std::shared_ptr<controller::SystemController> modes_;
  log::LoggerPtr logger_;
  std::unique_ptr<Server> http_server_;
};

// What each request may wait on: nothing (the description, the
// documentation page and other static files, the status answers); the
// user platform (sign-on and SCIM, called by outside identity providers);
// the directory (end users' operations and delegated log-ins); or any peer
// (the administrator's operations and the rest of the API).
RequestKind KindOfPath(std::string_view path) {
  for (std::string_view exact : {"/api/v1/admin/system/status", "/test/api/v1/status"}) {
    if (path == exact) return RequestKind::kCheap;
  }
  for (std::string_view prefix : {"/api/v1/idp/sso/", "/api/v1/idp/scim/"}) {
    if (path.starts_with(prefix)) return RequestKind::kSignOn;
  }
  if (path.starts_with("/api/v1/user/") || path == "/api/v1/idp/ldap/delegate/login") {
    return RequestKind::kEndUser;
  }
  for (std::string_view served : {"/api/", "/ipc/", "/test/", "/debug/"}) {
    if (path.starts_with(served)) return RequestKind::kAdmin;
  }
  return RequestKind::kCheap;
}

log::LoggerPtr Named(const HttpServerParts& parts, const std::string& name) {
  if (parts.loggers) return parts.loggers(name);
  return log::CreateLogger(name, log::Level::kInfo);
}

}  // namespace

HttpServerOptions HttpServerOptionsFromProps(const props::AppProps& props) {
  HttpServerOptions o;
  o.server.port = static_cast<int>(props.GetInt("port.http"));
  if (props.IsSet("http.max_connections")) {
    o.server.max_connections = static_cast<size_t>(props.GetInt("http.max_connections"));
  }
  if (props.IsSet("http.body_memory_mb")) {
    o.server.body_budget = static_cast<uint64_t>(props.GetInt("http.body_memory_mb")) << 20;
  }
  // Temporary files of multipart bodies go where the process keeps its own.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    o.server.spill_dir = tmp;
  }
  if (props.IsSet("http.body_disk_mb")) {
    o.server.body_disk_budget = static_cast<uint64_t>(props.GetInt("http.body_disk_mb")) << 20;
  }
  if (props.IsSet("http.body_timeout")) {
    o.server.body_timeout = std::chrono::seconds(props.GetInt("http.body_timeout"));
  }
  o.trusted_proxies = guard::TrustedProxies(props.GetString("http.trusted_proxies"));
  o.cors_origins = CorsOrigins(props.GetString("http.cors_origins"));
  o.is_local = IsLocalConsole(props);
  if (props.IsSet("http.signature.max_age")) {
    o.verify.max_age = std::chrono::seconds(props.GetInt("http.signature.max_age"));
  }
  o.vqs_api = props.GetString("vqs.api");
  return o;
}

api::Handler setupMiddlewares(api::Handler handler) { return handler; }

api::Handler configureAPI(api::TavixDirectoryAPI& api, CloudSigSettings sig) {
  // What no operation answers: SCIM errors on the SCIM paths.
  api.ServeError = controller::FrontErrorWriter;
  api.UseDocsPage();
  api.JSONConsumer = api::ReadJsonBody;
  api.JSONProducer = api::NewJSONProducer();
  api.PreServerShutdown = [] {};
  api.ServerShutdown = [] {};
  api.Init();
  bool is_local = sig.is_local;
  return api.Serve(CheckScopeProvider(is_local, CloudSigVerify(std::move(sig), [](api::Handler h) {
                                        return setupMiddlewares(std::move(h));
                                      })));
}

Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerParts parts,
                                                  HttpServerOptions options) {
  // The carried description and the API object around it.
  auto description = api::LoadDescription();
  if (!description) return Fail(description.error());
  std::shared_ptr<api::TavixDirectoryAPI> rest_api =
      api::NewTavixDirectoryAPI(std::move(*description));
  log::LoggerPtr logger = Named(parts, "HttpServer");
  std::shared_ptr<controller::SystemController> modes =
      parts.modes ? parts.modes : parts.controller.System;
  if (!modes) return Fail("the HTTP front needs a system controller for its request modes");

  // The operations: the controllers' methods in their slots.
  controller::initRoutes(*rest_api, parts.controller);
  if (parts.after_routes) parts.after_routes(*rest_api);

  // The API handler: the scope check and the signature check before each
  // operation, with one "IS_LOCAL" value for both.
  CloudSigSettings sig;
  sig.keys = parts.sig_keys;
  sig.env = parts.env;
  sig.is_local = options.is_local;
  sig.verify = options.verify;
  api::Handler api_handler = configureAPI(*rest_api, std::move(sig));
  rest_api->FormSpillDir = options.server.spill_dir;

  // Whether the cloud-side user service is set up, shared by the environment
  // switch and the caller's skip.
  std::shared_ptr<VqsSetupCheck> vqs_setup = parts.vqs_setup;
  if (!vqs_setup) {
    auto page = std::make_shared<rest::VqsInfoClient>(options.vqs_api);
    vqs_setup = std::make_shared<VqsSetupCheck>(
        [page]() -> Result<bool> {
          auto info = page->GetVqsInfo(Context::Background());
          if (!info) return Fail(info.error());
          return info->is_setup;
        },
        logger);
  }

  // The "/api/v1/" group, in order.
  std::vector<api::HandlerBuilder> steps;
  if (parts.idp_limiter)
    steps.push_back(IDPRequestLimiter(
        parts.idp_limiter, options.trusted_proxies,
        [](const api::Request& r, api::ResponseWriter& w) {
          // A caller over the limit is admitted again within one window.
          w.SetHeader("Retry-After", std::to_string(guard::kIdpLimitWindow.count()));
          // A SCIM client reads SCIM errors only.
          if (controller::IsScimPath(r.path)) {
            return controller::WriteScimError(w, {"", "Too many requests", 429});
          }
          w.WriteHeader(429);
        }));
  steps.push_back(
      modes->VqsRequestSetEnv(parts.cfg, *rest_api, {options.trusted_proxies, vqs_setup}));
  steps.push_back(modes->ShadowModeCheck(parts.cfg));
  ScopeSettings scope;
  if (auto auth = parts.controller.Auth) {
    scope.fetch = [auth](const std::string& user_id, const std::string& env) {
      return auth->FetchUserScopesIn(user_id, env);
    };
  }
  scope.logger = Named(parts, "ScopeMiddleware");
  scope.env = parts.env;
  scope.trusted_proxies = options.trusted_proxies;
  scope.vqs_setup = vqs_setup;
  steps.push_back(ScopeMiddleware(std::move(scope)));

  // The global handlers around everything: CORS, then the error envelope,
  // then the refusal of relayed "/ipc/api/v1/" and local-only requests.
  api::Handler root =
      WithCors(WithPanicHandler(IpcLocalOnly(options.trusted_proxies, rest_api.get())(
                                    WithApiV1Group(std::move(steps), std::move(api_handler))),
                                Named(parts, "PanicHandler")),
               options.cors_origins);

  if (!options.server.kind) options.server.kind = KindOfPath;
  auto front = std::make_unique<httpServer>(rest_api, parts.controller, modes, logger);
  // The server's own refusals: SCIM errors on the SCIM paths.
  options.server.refusal_body = controller::FrontRefusalBody;
  front->SetServer(NewServer(std::move(root), options.server, logger));
  return std::unique_ptr<HttpServer>(std::move(front));
}

}  // namespace tavix::http
