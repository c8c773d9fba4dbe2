// Reading a whole file, with the bounds input from outside needs.
#pragma once

#include <cstddef>
#include <string>

#include "lib/errors/error.h"

namespace tavix::utils {

struct ReadLimits {
  // Files longer than this are refused; 0 sets no bound.
  size_t max_bytes = 0;
  // Anything but a regular file (a folder, a FIFO, a device) is refused
  // without blocking.
  bool regular_only = false;
};

// The whole content of `path`. Errors read "open <path>: <reason>" and
// "read <path>: <reason>", "<path> is not a regular file" and "<path> is
// larger than <n> bytes".
Result<std::string> ReadWholeFile(const std::string& path, ReadLimits limits = {});

}  // namespace tavix::utils
