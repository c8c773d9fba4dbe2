// A log file that is renamed aside once it would grow past its size limit,
// keeping a bounded number of rotated copies for a bounded time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::logger {

struct RotatingFileOptions {
  std::string filename;      // the live file, e.g. "/var/log/app/all.log"
  int64_t max_bytes = 0;     // size limit; must be positive
  int64_t max_backups = 0;   // rotated files kept; 0 keeps all
  int64_t max_age_days = 0;  // rotated files older than this are removed; 0 keeps all
};

class RotatingFileWriter {
 public:
  virtual ~RotatingFileWriter() = default;
  // Appends one record. The file is opened (missing folders created 0755, a
  // new file 0600) at the first write. A record that would take the file past
  // the limit first rotates it into "<name>-YYYY-MM-DDTHH-MM-SS.mmm.log"
  // (UTC); a record longer than the limit is refused.
  virtual Status Write(std::string_view record) = 0;
};

// `clock` (its wall time; the real clock by default) gives the rotation time
// and the age of rotated files.
std::unique_ptr<RotatingFileWriter> NewRotatingFileWriter(RotatingFileOptions options,
                                                          clock::ClockPtr clock = nullptr);

}  // namespace tavix::logger
