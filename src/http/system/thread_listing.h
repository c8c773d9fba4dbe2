// The threads of this process as a support file lists them.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tavix::system {

// Every thread of the process from `task_dir` ("/proc/self/task"): the
// total, then one line per distinct name and state with its count (the most
// frequent first), then the calling thread's own stack.
Result<std::string> ListThreads(const std::string& task_dir = "/proc/self/task");

}  // namespace tavix::system
