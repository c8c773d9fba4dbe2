#include "http/scope_middleware.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "frame/helper/raise.h"
#include "frame/metadata/request_context.h"
#include "http/cloud_sig.h"

namespace tavix::http {
namespace {

constexpr std::string_view kFromService = "X-From-Service";
constexpr std::string_view kUserID = "X-Userid";

const ContextKey<PendingEnvSwitch> kPendingEnvSwitch;
// Set for a request a trusted proxy relayed from outside.
const ContextKey<bool> kRelayed;

// The scope an operation without "x-scope" still requires from a caller who
// is not one of the console's own components: these two change what imports
// do.
std::string_view UnmarkedScope(std::string_view operation_id) {
  if (operation_id == "saveSafeguard") return "edit:directory:ldap-import-setting";
  if (operation_id == "TestAutoImport") return "edit:directory:ldap-import";
  return {};
}

class scopeCheckHandler {
 public:
  scopeCheckHandler(bool is_local, api::Handler inner)
      : is_local_(is_local), inner_(std::move(inner)) {}

  void operator()(api::Request& r, api::ResponseWriter& w) const {
    Check(r);
    if (auto pending = GetPendingEnvSwitch(r.ctx); pending && pending->make) pending->make();
    inner_(r, w);
  }

 private:
  // Raises "missing scope: <scope>" when the caller lacks the scope the
  // operation requires.
  void Check(const api::Request& r) const {
    if (is_local_ || !r.route || !r.route->route || !r.route->route->op ||
        metadata::GetSkipScope(r.ctx)) {
      return;
    }
    const api::OperationInfo& op = *r.route->route->op;
    std::string_view scope = op.scope;
    if (scope.empty() &&
        (!metadata::GetUserID(r.ctx).empty() || r.ctx.Value(kRelayed).value_or(false))) {
      scope = UnmarkedScope(op.id);
    }
    if (scope.empty()) return;
    std::optional<metadata::ScopeSet> scopes = metadata::GetUserScopesM(r.ctx);
    if (!scopes || scopes->find(std::string(scope)) == scopes->end()) {
      helper::PanicCheckError(
          std::optional<Error>(Error::New("missing scope: " + std::string(scope))),
          kCodeUnauthorized);
    }
  }

  bool is_local_;
  api::Handler inner_;
};

}  // namespace

Context WithPendingEnvSwitch(const Context& ctx, PendingEnvSwitch pending) {
  return ctx.WithValue(kPendingEnvSwitch, std::move(pending));
}

std::optional<PendingEnvSwitch> GetPendingEnvSwitch(const Context& ctx) {
  return ctx.Value(kPendingEnvSwitch);
}

Result<bool> RequestInVqs(const Context& ctx, env::EnvManager& env) {
  if (auto pending = GetPendingEnvSwitch(ctx)) return pending->vqs;
  return env.IsVQSEnabled(ctx);
}

bool FromTrustedProxy(const api::Request& r, const std::vector<std::string>& trusted_proxies) {
  return !r.peer_address.empty() && std::find(trusted_proxies.begin(), trusted_proxies.end(),
                                              r.peer_address) != trusted_proxies.end();
}

bool RelayedByProxy(const api::Request& r, const std::vector<std::string>& trusted_proxies) {
  return r.headers.Has("X-Forwarded-For") && FromTrustedProxy(r, trusted_proxies);
}

api::HandlerBuilder ScopeMiddleware(ScopeSettings settings) {
  auto s = std::make_shared<const ScopeSettings>(std::move(settings));
  return [s](api::Handler next) -> api::Handler {
    return [s, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      bool trusted = FromTrustedProxy(r, s->trusted_proxies);
      if (trusted && r.headers.Has("X-Forwarded-For")) r.ctx = r.ctx.WithValue(kRelayed, true);
      const std::string* from = trusted ? r.headers.First(kFromService) : nullptr;
      bool skip = false;
      if (s->env) {
        Result<bool> vqs = RequestInVqs(r.ctx, *s->env);
        skip = vqs && *vqs;
      }
      if (from != nullptr && *from == "VQS" && s->vqs_setup && s->vqs_setup->IsSetup()) {
        r.ctx = metadata::AppendCloudServiceCaller(r.ctx);
        skip = true;
      }
      if (skip) {
        r.ctx = metadata::AppendSkipScope(r.ctx);
        return next(r, w);
      }
      const std::string* header = trusted ? r.headers.First(kUserID) : nullptr;
      std::string user_id = header ? *header : "";
      std::vector<std::string> scopes;
      if (!user_id.empty()) {
        // A request about to switch the environment is judged by the
        // platform it switches to.
        std::string env;
        if (auto pending = GetPendingEnvSwitch(r.ctx)) {
          env = std::string(pending->vqs ? env::kVqs : env::kQrv);
        }
        Result<std::vector<std::string>> fetched =
            s->fetch ? s->fetch(user_id, env)
                     : Result<std::vector<std::string>>(Fail("no scope look-up"));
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
