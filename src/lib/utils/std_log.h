// The process's standard error log: one line with the local date and time
// ("2006/01/02 15:04:05 "), for the few places that write outside the
// application's loggers.
#pragma once

#include <string_view>

namespace tavix::utils {

// Writes "<date> <time> <text>\n" to standard error in one write.
void StdLog(std::string_view text);

}  // namespace tavix::utils
