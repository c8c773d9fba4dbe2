#include "lib/utils/std_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tavix::utils {

void StdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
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
