// The request step that applies the per-address limits of the single sign-on
// and SCIM paths, and the caller's address of a request as the guards see it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "http/guard/limits.h"

namespace tavix::http {

// The caller's address: the connection's peer, or the right-most
// "X-Forwarded-For" entry when that peer is one of `trusted_proxies`
// (see guard::ClientIP).
std::string ClientIP(const api::Request& r, const std::vector<std::string>& trusted_proxies);

// Writes the answer to a refused caller.
using IDPRefusal = std::function<void(const api::Request&, api::ResponseWriter&)>;

// Ends the request with `refuse` (without one, 429 with an empty body) when
// the limiter refuses the caller; otherwise hands the request on.
api::HandlerBuilder IDPRequestLimiter(std::shared_ptr<guard::IDPRequestLimiter> limiter,
                                      std::vector<std::string> trusted_proxies,
                                      IDPRefusal refuse = nullptr);

}  // namespace tavix::http
