// Range checks of the numeric properties whose values size buffers, files
// and sockets, run once at start-up so that an overflowing value is refused
// instead of wrapping (a negative log size silences every log).
#pragma once

#include "frame/props/app_props.h"
#include "lib/errors/error.h"

namespace tavix::props {

// Fails naming the first key whose value is set but not a decimal integer
// within its range: "log.max_size" (0 to 1048576 MB, 0 being the default size), "log.max_backups"
// and "log.max_age" (0 to 100000), "procs" (0 to 65536), the ports "port.http" and "db.port" (1 to
// 65535), "http.signature.max_age" (1 to 86400 s), "http.max_connections" (1 to 1048576) and
// "http.body_memory_mb" and "http.body_disk_mb" (1 to 1048576 MB), "http.body_timeout" and
// "ldap.response_timeout" (1 to 3600 s).
Status CheckNumericLimits(const AppProps& props);

}  // namespace tavix::props
