/*
 * Asks a shared limiter whether a request's path and caller address may proceed, and ends the
 * request if not. Handlers built from one builder use the same limiter object, so they are held to
 * its limits together.
 */
#include "http/idp_request_limiter.h"

#include <optional>
#include <string_view>

namespace tavix::http {

std::string ClientIP(const api::Request& r, const std::vector<std::string>& trusted_proxies) {
  // A proxy appends its entry to the last field, so the last one is read.
  const std::string* forwarded = r.headers.Last("X-Forwarded-For");
  // A missing header is passed as nullopt, which keeps it distinct from one that is present but
  // empty.
  return guard::ClientIP(r.peer_address,
                         forwarded ? std::optional<std::string_view>(*forwarded) : std::nullopt,
                         trusted_proxies);
}

api::HandlerBuilder IDPRequestLimiter(std::shared_ptr<guard::IDPRequestLimiter> limiter,
                                      std::vector<std::string> trusted_proxies, IDPRefusal refuse) {
  return [limiter = std::move(limiter), trusted = std::move(trusted_proxies),
          refuse = std::move(refuse)](api::Handler next) -> api::Handler {
    return [limiter, trusted, refuse, next = std::move(next)](api::Request& r,
                                                              api::ResponseWriter& w) {
      if (!limiter->Admit(r.path, ClientIP(r, trusted))) {
        // Calling an empty std::function would throw, hence the test before the plain 429.
        if (refuse) return refuse(r, w);
        w.WriteHeader(429);
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace tavix::http
