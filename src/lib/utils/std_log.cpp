/*
 * Composes a dated line in memory first, then hands it to standard error with a loop that finishes
 * short writes.
 */
#include "lib/utils/std_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/timefmt/civil_time.h"

namespace tavix::utils {

void StdLog(std::string_view text) {
  const timefmt::CivilTime c = timefmt::LocalTime(std::chrono::system_clock::now());
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  line.append(text);
  // The stamp ends in a space, so empty text still gives a dated line, and text ending in a
  // newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write keeps lines from concurrent writers apart.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace tavix::utils
