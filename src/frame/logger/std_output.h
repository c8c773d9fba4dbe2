// Standard output and standard error redirected into a file of the log
// folder, rotated aside when it grows past a size.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::logger {

// Paces a periodic task.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false once `stop` was requested.
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `interval`, the first one `interval` after the first Wait.
std::shared_ptr<Ticker> NewIntervalTicker(std::chrono::steady_clock::duration interval);

inline const std::vector<int> kStdFds = {1, 2};

// Opens `path` (created 0644, appending, synchronous writes), puts it on
// `fds` and writes the current local time and " app start" on the first one.
Status RedirectStdOutput(const std::string& path, const std::vector<int>& fds = kStdFds);

// One size check: when `path` has reached `max_size` bytes it becomes
// "<path>.backup" (0640, replacing an older one) and a fresh `path` is put on
// `fds`. Whatever is written meanwhile lands in one file or the other. True
// when the file was rotated. `l` reports the steps.
bool RotateStdOutputIfFull(const std::string& path, int64_t max_size, log::Logger& l,
                           const std::vector<int>& fds = kStdFds);

// The background task that runs RotateStdOutputIfFull at every tick until it
// is destroyed.
class StdOutputRotator {
 public:
  StdOutputRotator(std::string path, int64_t max_size, log::LoggerPtr l,
                   std::shared_ptr<Ticker> ticker, std::vector<int> fds = kStdFds);

 private:
  std::jthread task_;
};

}  // namespace tavix::logger
