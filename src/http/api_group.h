// The "/api/v1/" group of the request chain: every request whose path lies
// under "/api/v1/" runs through the group's steps, in order, before the API
// handler; any other request reaches the API handler at once.
#pragma once

#include <vector>

#include "api/http.h"

namespace tavix::http {

api::Handler WithApiV1Group(std::vector<api::HandlerBuilder> steps, api::Handler api_handler);

}  // namespace tavix::http
