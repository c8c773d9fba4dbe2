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
// is not one of the console's own components.
struct UnmarkedScope {
  std::string_view operation_id;
  std::string_view scope;
  // Whether a local caller that names a user needs it too; otherwise only a
  // request the proxy relayed does.
  bool for_local_users;
};
constexpr UnmarkedScope kUnmarkedScopes[] = {
    // These two change what imports do.
    {"saveSafeguard", "edit:directory:ldap-import-setting", true},
    {"TestAutoImport", "edit:directory:ldap-import", true},
    // Re-syncs (and may deactivate) a platform user from the directory.
    {"ImportFetchSingleUser", "edit:directory:ldap-import", false},
    // Every provisioned user's and group's name and platform id.
    {"getScimUsers", "view:directory:ldap-import", false},
    {"getScimGroups", "view:directory:ldap-import", false},
};

std::string_view UnmarkedScopeOf(std::string_view operation_id, bool relayed, bool has_user) {
  for (const UnmarkedScope& u : kUnmarkedScopes) {
    if (u.operation_id != operation_id) continue;
    return relayed || (has_user && u.for_local_users) ? u.scope : std::string_view();
  }
  return {};
}

// The user's scopes on the platform of `env`, none when it has no record of
// the user; a failed look-up is raised.
std::optional<std::vector<std::string>> Fetch(const ScopeSettings& s, const std::string& user_id,
                                              std::string_view env, const Context& ctx) {
  Result<std::optional<std::vector<std::string>>> fetched =
      s.fetch ? s.fetch(user_id, std::string(env))
              : Result<std::optional<std::vector<std::string>>>(Fail("no scope look-up"));
  helper::CheckError(ctx, fetched);
  return std::move(*fetched);
}

// Whether the platform of `env` knows the user; a failed look-up says no.
bool KnownTo(const ScopeSettings& s, const std::string& user_id, std::string_view env) {
  if (!s.fetch) return false;
  auto fetched = s.fetch(user_id, std::string(env));
  return fetched && fetched->has_value();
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
    if (scope.empty()) {
      scope = UnmarkedScopeOf(op.id, r.ctx.Value(kRelayed).value_or(false),
                              !metadata::GetUserID(r.ctx).empty());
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

std::string TrustedUserID(const api::Request& r, const std::vector<std::string>& trusted_proxies) {
  const std::string* header =
      FromTrustedProxy(r, trusted_proxies) ? r.headers.First(kUserID) : nullptr;
  return header ? *header : "";
}

api::HandlerBuilder ScopeMiddleware(ScopeSettings settings) {
  auto s = std::make_shared<const ScopeSettings>(std::move(settings));
  return [s](api::Handler next) -> api::Handler {
    return [s, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      bool trusted = FromTrustedProxy(r, s->trusted_proxies);
      if (trusted && r.headers.Has("X-Forwarded-For")) r.ctx = r.ctx.WithValue(kRelayed, true);
      const std::string* from = trusted ? r.headers.First(kFromService) : nullptr;
      if (from != nullptr && *from == "VQS" && s->vqs_setup && s->vqs_setup->IsSetup()) {
        r.ctx = metadata::AppendCloudServiceCaller(r.ctx);
        r.ctx = metadata::AppendSkipScope(r.ctx);
        return next(r, w);
      }
      std::string user_id = TrustedUserID(r, s->trusted_proxies);
      std::vector<std::string> scopes;
      if (!user_id.empty()) {
        // The console's own users are known to the local platform in either
        // environment; the cloud-side one is asked only for a user the local
        // one does not know, and only in the cloud-side environment (the one
        // a pending switch asks for, else the current one).
        bool vqs = false;
        if (s->env) vqs = RequestInVqs(r.ctx, *s->env).value_or(false);
        std::optional<std::vector<std::string>> found = Fetch(*s, user_id, env::kQrv, r.ctx);
        if (!found && vqs) found = Fetch(*s, user_id, env::kVqs, r.ctx);
        if (found) scopes = std::move(*found);
        auto pending = GetPendingEnvSwitch(r.ctx);
        if (!found && pending && pending->needs_known_user && !KnownTo(*s, user_id, env::kVqs)) {
          if (s->logger) {
            s->logger->Infof(
                "keep vqs enabled, path: {}: a relayed request from a user no "
                "platform knows",
                r.path);
          }
          r.ctx = WithPendingEnvSwitch(r.ctx, PendingEnvSwitch{!pending->vqs, nullptr});
        }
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
