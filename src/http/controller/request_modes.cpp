// The two request-mode steps of SystemController: the environment switch of
// the operations marked "x-check-vqs-need-enabled", and the read-only guard
// of a shadow console.
#include <optional>
#include <string_view>

#include "frame/cfgs/config_keys.h"
#include "frame/helper/raise.h"
#include "http/controller/scim_failed_responder.h"
#include "http/controller/system_controller.h"
#include "http/scope_middleware.h"

namespace tavix::controller {
namespace {

constexpr std::string_view kShadowRefusal =
    R"({"code":0,"codeS":"CODE_DIRECTORY_SHADOW_MODE_READONLY","msg":"not allowed to modify in shadow mode"})";

// Whether a (trusted) caller names itself as the cloud-side user service.
bool CallerIsVqs(const api::Request& r) {
  const std::string* from = r.headers.First("X-From-Service");
  return from != nullptr && (*from == "VQS" || *from == "tavix-credential-server");
}

// The SCIM answer when the console's mode cannot be read; the cause stays in
// the log.
scim::ErrorResponse ScimModeUnreadable() { return {"", "the console's mode cannot be read", 503}; }

}  // namespace

api::HandlerBuilder SystemController::VqsRequestSetEnv(std::shared_ptr<cfgs::LocalConfigs> cfg,
                                                       const api::TavixDirectoryAPI& api,
                                                       RequestModeSettings settings) {
  auto s = std::make_shared<const RequestModeSettings>(std::move(settings));
  return [this, cfg = std::move(cfg), &api, s](api::Handler next) -> api::Handler {
    return [this, cfg, &api, s, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      const api::MatchedRoute* matched = api.Match(r);
      if (matched == nullptr || matched->route == nullptr || matched->route->op == nullptr ||
          !matched->route->op->check_vqs_need_enabled) {
        return next(r, w);
      }
      bool from_vqs = http::FromTrustedProxy(r, s->trusted_proxies) && CallerIsVqs(r);
      Result<bool> stored = cfg->GetDefBool(cfgs::kVqsEnable, false);
      bool old = stored.value_or(false);
      if (from_vqs != old) {
        // Only a set-up cloud-side service may turn the console over to it.
        if (from_vqs && !(s->vqs_setup && s->vqs_setup->IsSetup())) {
          log_->Infof("keep vqs disabled, path: {}: the cloud-side user service is not set up",
                      r.path);
          return next(r, w);
        }
        // Turning back takes a console user or one of the console's own
        // components: a relayed request naming no user is neither.
        if (!from_vqs && r.headers.Has("X-Forwarded-For") &&
            http::TrustedUserID(r, s->trusted_proxies).empty()) {
          log_->Infof("keep vqs enabled, path: {}: a relayed request without a user", r.path);
          return next(r, w);
        }
        // The switch waits for the request's scope check: a caller refused
        // there changes nothing.
        http::PendingEnvSwitch pending;
        pending.vqs = from_vqs;
        pending.needs_known_user = !from_vqs && r.headers.Has("X-Forwarded-For");
        pending.make = [this, path = r.path, from_vqs, old] {
          log_->Warnf("set vqs enable, path: {}, isFromVqs: {}, old: {}, new: {}", path, from_vqs,
                      old, from_vqs);
          (void)env_manager_->SetVqsEnv(from_vqs);
        };
        r.ctx = http::WithPendingEnvSwitch(r.ctx, std::move(pending));
      }
      next(r, w);
    };
  };
}

api::HandlerBuilder SystemController::ShadowModeCheck(std::shared_ptr<cfgs::LocalConfigs>) {
  return [this](api::Handler next) -> api::Handler {
    return [this, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      // A SCIM client reads SCIM errors only: the error envelope's 200 would
      // read as success to it.
      const bool scim = IsScimPath(r.path);
      Result<bool> vqs = http::RequestInVqs(r.ctx, *env_manager_);
      if (!vqs) {
        log_->Warnf("get vqs enable failed: {}", vqs.error());
        if (scim) return WriteScimError(w, ScimModeUnreadable());
        helper::PanicCheckError(std::optional<Error>(vqs.error()), "CODE_DIRECTORY_DB");
      }
      if (!*vqs) return next(r, w);
      std::string_view path = r.path;
      if (r.method == "GET" || !path.starts_with("/api/v1/idp") ||
          path.find("delegate/login") != std::string_view::npos) {
        log_->Debugf("shadow mode check, skip: method {}, path: {}", r.method, r.path);
        return next(r, w);
      }
      log_->Debugf("shadow mode check,  method: {}, path:{}", r.method, r.path);
      Result<bool> shadow = shadow_service_->IsShadowMode();
      if (!shadow) {
        log_->Warnf("get shadow mode failed: {}", shadow.error());
        if (scim) return WriteScimError(w, ScimModeUnreadable());
        helper::PanicCheckError(std::optional<Error>(shadow.error()), errs::kCodeError);
      }
      if (!*shadow) return next(r, w);
      if (scim) return WriteScimError(w, {"", "not allowed to modify in shadow mode", 503});
      w.SetHeader("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(503);
      w.Write(kShadowRefusal);
    };
  };
}

}  // namespace tavix::controller
