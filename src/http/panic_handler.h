// The global handler that answers whatever a later handler raised (a coded
// error, any other error, any other value) with the error envelope.
#pragma once

#include "api/http.h"
#include "lib/log/logger.h"

namespace tavix::http {

api::Handler WithPanicHandler(api::Handler next, log::LoggerPtr logger);

}  // namespace tavix::http
