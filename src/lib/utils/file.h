// Reading a whole file, with the bounds input from outside needs, and
// replacing one so that readers never see it half written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

// Writes `content` into a new temporary file beside `path` (mode `mode`,
// whatever the umask) and renames it over `path`; a link at `path` is
// replaced, never followed. On failure `path` is untouched and the temporary
// file removed. Errors read "create <path>: <reason>", "write <path>:
// <reason>" and "rename <path>: <reason>".
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace tavix::utils
