// Who is calling and with which scopes. `ScopeMiddleware` (last step of the
// "/api/v1/" group) stores the skip-scope flag, or the caller's user id and
// scope set, in the request's context; `CheckScopeProvider` puts the scope
// check in front of the operations: an operation that requires a scope
// ("x-scope") is refused unless the caller holds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "frame/env/env_manager.h"
#include "http/vqs_setup.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::http {

// A user id to the user's scopes on the platform of the environment type
// `env` ("vqs" or "qrv"); none when that platform has no record of the user.
using FetchUserScope = std::function<Result<std::optional<std::vector<std::string>>>(
    const std::string& user_id, const std::string& env)>;

// The environment switch a request asks for (the operations marked
// "x-check-vqs-need-enabled"). It is made only once the request has passed
// its scope check; until then the steps in between judge the request by the
// environment it asks for.
struct PendingEnvSwitch {
  bool vqs = false;            // the environment asked for: true "vqs", false "qrv"
  std::function<void()> make;  // makes the switch
  // A switch back to the local platform asked for by a relayed caller: made
  // only for a user the local or the cloud-side platform knows.
  bool needs_known_user = false;
};
Context WithPendingEnvSwitch(const Context& ctx, PendingEnvSwitch pending);
std::optional<PendingEnvSwitch> GetPendingEnvSwitch(const Context& ctx);
// Whether the request is served in the cloud-side environment: the one its
// pending switch asks for, else the current one.
Result<bool> RequestInVqs(const Context& ctx, env::EnvManager& env);

struct ScopeSettings {
  FetchUserScope fetch;
  log::LoggerPtr logger;
  std::shared_ptr<env::EnvManager> env;
  // Only these peers (the front proxy) are believed about "X-Userid" and
  // "X-From-Service"; another peer has no user id and never skips.
  std::vector<std::string> trusted_proxies;
  // "X-From-Service: VQS" skips the check only while the cloud-side user
  // service is set up; without a check it never does.
  std::shared_ptr<VqsSetupCheck> vqs_setup;
};

// Whether the request's peer is one of the trusted proxies.
bool FromTrustedProxy(const api::Request& r, const std::vector<std::string>& trusted_proxies);
// Whether a trusted proxy relayed the request from outside: it carries
// "X-Forwarded-For".
bool RelayedByProxy(const api::Request& r, const std::vector<std::string>& trusted_proxies);
// The console user a trusted peer names in "X-Userid"; "" without one.
std::string TrustedUserID(const api::Request& r, const std::vector<std::string>& trusted_proxies);

// For the set-up cloud-side service, the skip-scope flag and the
// cloud-service caller mark; for everyone else, in either environment, the
// caller's user id ("X-Userid", "" without) and scopes: those the local
// platform keeps for the user, or, in the cloud-side environment, those of
// the cloud-side platform for a user the local one does not know; none
// without a user id or for a user neither knows. A failed look-up is raised
// as "CODE_DIRECTORY_ERROR" unless it carries a code.
api::HandlerBuilder ScopeMiddleware(ScopeSettings settings);

// A builder that puts `scopeCheckHandler` in front of what `next` builds:
// passes requests without a matched route, with the skip-scope flag, to an
// operation without a scope, or all of them when `is_local`; raises
// "CODE_DIRECTORY_U_UNAUTHORIZED" "missing scope: <scope>" when the caller's
// set lacks the operation's scope. The operation's scope is its "x-scope";
// a few operations without one still require a scope from a relayed caller
// (`saveSafeguard` and `TestAutoImport` also from a local caller naming a
// user): "edit:directory:ldap-import-setting" to save the safeguard,
// "edit:directory:ldap-import" to force a scheduled import or re-sync a
// single user, "view:directory:ldap-import" to list the SCIM users and
// groups. A request that passes makes its pending environment switch.
api::HandlerBuilder CheckScopeProvider(bool is_local, api::HandlerBuilder next = nullptr);

}  // namespace tavix::http
