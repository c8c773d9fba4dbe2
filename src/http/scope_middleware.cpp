#include "http/scope_middleware.h"

#include <algorithm>
#include <optional>

#include "api/api.h"
#include "frame/helper/raise.h"
#include "frame/metadata/request_context.h"
#include "http/cloud_sig.h"

namespace tavix::http {
namespace {

constexpr std::string_view kFromService = "X-From-Service";
constexpr std::string_view kUserID = "X-Userid";

class scopeCheckHandler {
 public:
  scopeCheckHandler(bool is_local, api::Handler inner) : is_local_(is_local), inner_(std::move(inner)) {}

  void operator()(api::Request& r, api::ResponseWriter& w) const {
    if (is_local_ || !r.route || !r.route->route || !r.route->route->op ||
        metadata::GetSkipScope(r.ctx)) {
      return inner_(r, w);
    }
    std::string_view scope = r.route->route->op->scope;
    if (scope.empty()) return inner_(r, w);
    std::optional<metadata::ScopeSet> scopes = metadata::GetUserScopesM(r.ctx);
    if (!scopes || scopes->find(std::string(scope)) == scopes->end()) {
      helper::PanicCheckError(
          std::optional<Error>(Error::New("missing scope: " + std::string(scope))),
          kCodeUnauthorized);
    }
    inner_(r, w);
  }

 private:
  bool is_local_;
  api::Handler inner_;
};

}  // namespace

bool FromTrustedProxy(const api::Request& r, const std::vector<std::string>& trusted_proxies) {
  return !r.peer_address.empty() &&
         std::find(trusted_proxies.begin(), trusted_proxies.end(), r.peer_address) !=
             trusted_proxies.end();
}

api::HandlerBuilder ScopeMiddleware(ScopeSettings settings) {
  auto s = std::make_shared<const ScopeSettings>(std::move(settings));
  return [s](api::Handler next) -> api::Handler {
    return [s, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      bool trusted = FromTrustedProxy(r, s->trusted_proxies);
      const std::string* from = trusted ? r.headers.First(kFromService) : nullptr;
      bool skip = false;
      if (s->env) {
        Result<bool> vqs = s->env->IsVQSEnabled(r.ctx);
        skip = vqs && *vqs;
      }
      if (!skip && from != nullptr && *from == "VQS" && s->vqs_setup) {
        skip = s->vqs_setup->IsSetup();
      }
      if (skip) {
        r.ctx = metadata::AppendSkipScope(r.ctx);
        return next(r, w);
      }
      const std::string* header = trusted ? r.headers.First(kUserID) : nullptr;
      std::string user_id = header ? *header : "";
      std::vector<std::string> scopes;
      if (!user_id.empty()) {
        Result<std::vector<std::string>> fetched = s->fetch
                                                       ? s->fetch(user_id)
                                                       : Result<std::vector<std::string>>(
                                                             Fail("no scope look-up"));
        helper::CheckError(r.ctx, fetched);
        scopes = std::move(*fetched);
      }
      r.ctx = metadata::AppendUserID(r.ctx, std::move(user_id));
      r.ctx = metadata::AppendUserScopes(r.ctx, scopes);
      next(r, w);
    };
  };
}

api::HandlerBuilder CheckScopeProvider(bool is_local, api::HandlerBuilder next) {
  return [is_local, next = std::move(next)](api::Handler h) -> api::Handler {
    return scopeCheckHandler(is_local, next ? next(std::move(h)) : std::move(h));
  };
}

}  // namespace tavix::http
