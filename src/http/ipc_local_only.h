// The request step that keeps the "/ipc/api/v1/" operations to the processes
// of the appliance: they carry no user and no scope (one of them drops every
// table), so a request the front proxy relays from outside is refused.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace tavix::http {

// A request under "/ipc/api/v1/" from one of `trusted_proxies` that carries
// "X-Forwarded-For" is answered 403 with the error envelope of
// "CODE_DIRECTORY_U_UNAUTHORIZED" and goes no further.
api::HandlerBuilder IpcLocalOnly(std::vector<std::string> trusted_proxies);

}  // namespace tavix::http
