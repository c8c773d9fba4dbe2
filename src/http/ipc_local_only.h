// The request step that keeps the system's own procedures to the processes
// of the appliance. The "/ipc/api/v1/" operations and the unscoped ones that
// change state (deactivation, backup, restore, initialisation, the support
// dump, the removal of a SCIM user record and the test operations) carry no
// scope, since the console's components call them locally; a request the
// front proxy relays from outside is refused.
#pragma once

#include <string>
#include <vector>

#include "api/api.h"
#include "api/http.h"

namespace tavix::http {

// A request from one of `trusted_proxies` that carries "X-Forwarded-For",
// under "/ipc/api/v1/" or (with `rest_api`, which must serve already) to one of
// the local-only operations, is answered 403 with the error envelope of
// "CODE_DIRECTORY_U_UNAUTHORIZED" and goes no further.
api::HandlerBuilder IpcLocalOnly(std::vector<std::string> trusted_proxies,
                                 const api::TavixDirectoryAPI* rest_api = nullptr);

}  // namespace tavix::http
