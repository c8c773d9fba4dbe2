/*
 * Refuses requests relayed from outside when they aim at operations meant for local processes. A
 * request is judged by its path prefix or, failing that, by the id of the operation it matches;
 * everything else goes on to the next handler.
 */
#include "http/ipc_local_only.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "http/scope_middleware.h"
#include "lib/errors/errs.h"
#include "lib/errors/panic_handler.h"

namespace tavix::http {
namespace {

// The operations without a scope that change state; the console's own
// components call them locally.
constexpr std::array<std::string_view, 10> kLocalOnly = {
    "DeactivateBySystem",  "SystemBackup",   "SystemRestore", "InitDirectory", "supportDump",
    "DeleteDirectoryUser", "ActuatorHealth", "GetConfig",     "SetConfig",     "DeleteOrg"};

// Without an API object or a matching operation the answer is false, so such a request is left to
// the later handlers.
bool LocalOnlyOperation(const api::TavixDirectoryAPI* rest_api, api::Request& r) {
  if (rest_api == nullptr) return false;
  const api::MatchedRoute* matched = rest_api->Match(r);
  if (matched == nullptr || matched->route == nullptr || matched->route->op == nullptr) {
    return false;
  }
  return std::find(kLocalOnly.begin(), kLocalOnly.end(), matched->route->op->id) !=
         kLocalOnly.end();
}

}  // namespace

api::HandlerBuilder IpcLocalOnly(std::vector<std::string> trusted_proxies,
                                 const api::TavixDirectoryAPI* rest_api) {
  // rest_api is captured as a plain pointer, so it must outlive the handlers built here.
  return [proxies = std::move(trusted_proxies), rest_api](api::Handler next) -> api::Handler {
    return [proxies, rest_api, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      constexpr std::string_view kIpc = "/ipc/api/v1/";
      // The route is matched only for relayed requests outside the prefix. The compare stops at
      // the end of a shorter path, which then simply differs.
      if (RelayedByProxy(r, proxies) &&
          (r.path.compare(0, kIpc.size(), kIpc) == 0 || LocalOnlyOperation(rest_api, r))) {
        auto [status, resp] = errs::newResp(
            errs::NewErrorByMsg("CODE_DIRECTORY_U_UNAUTHORIZED", "not allowed from outside"), 403);
        errs::writeResp(w, status, resp);
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace tavix::http
