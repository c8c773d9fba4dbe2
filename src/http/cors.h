// Cross-origin requests. A request without "Origin", or from the request's
// own host, passes untouched. Only the origins listed in "http.cors_origins"
// are allowed: an OPTIONS request from any other origin is a preflight that is
// answered 204 here and goes no further, with the allow headers only for a
// listed origin; any other request goes on, with "Access-Control-Allow-Origin"
// only for a listed origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace tavix::http {

// The "http.cors_origins" list: comma-separated origins ("https://a.example"),
// trimmed, lower-cased, a trailing "/" dropped; empty when the property is.
std::vector<std::string> CorsOrigins(std::string_view property);

api::Handler WithCors(api::Handler next, std::vector<std::string> allowed_origins);

}  // namespace tavix::http
