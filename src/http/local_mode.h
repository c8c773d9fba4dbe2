// The developer's local console: "IS_LOCAL" set to exactly "true" switches the
// scope check and the request-signature check off. It is read once at start
// and honoured only on a test console (property "test.enable"), so a stray
// environment variable never opens a production console.
#pragma once

#include "frame/props/app_props.h"

namespace tavix::http {

bool IsLocalConsole(const props::AppProps& props);

}  // namespace tavix::http
