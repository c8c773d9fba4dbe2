// Filling an operation's parameter record from the request and its route.
#pragma once

#include <optional>

#include "api/api.h"

namespace tavix::api {

// Binds every parameter of the operation in binding order and collects every
// failure: nullopt, or one composite "validation failure list" (a multipart
// parser failure alone, not collected).
std::optional<Error> BindRequest(const TavixDirectoryAPI& api, Request& r, const MatchedRoute& route,
                                 const Consumer* consumer, OperationParams& params);

// A new record with the operation's defaults.
OperationParams NewParams(const OperationInfo& op, Request& r);

}  // namespace tavix::api
