/*
 * Walks a table of property keys with their ranges and returns an error for the first value that
 * is not a whole decimal number within its row's bounds. Rows after that one are not looked at,
 * and an unset property passes.
 */
#include "frame/props/limits.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::props {
namespace {

struct Limit {
  std::string_view key;
  int64_t min;
  int64_t max;
};

constexpr Limit kLimits[] = {
    {"log.max_size", 0, 1048576},  // 0: the writer's default size
    {"log.max_backups", 0, 100000},
    {"log.max_age", 0, 100000},
    {"procs", 0, 65536},
    {"port.http", 1, 65535},
    {"db.port", 1, 65535},
    {"http.signature.max_age", 1, 86400},
    {"http.max_connections", 1, 1048576},
    {"http.body_memory_mb", 1, 1048576},
    {"http.body_disk_mb", 1, 1048576},
    {"http.body_timeout", 1, 3600},
    {"ldap.response_timeout", 1, 3600},
};

}  // namespace

Status CheckNumericLimits(const AppProps& props) {
  for (const auto& l : kLimits) {
    std::string text = props.GetString(l.key);
    if (text.empty()) continue;
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus, so one leading plus is dropped: "+80" is read
    // as 80.
    if (digits.front() == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // ptr must reach the end, so "80x" is refused although 80 was read; a number too large for
    // int64_t sets ec.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || v < l.min || v > l.max) {
      return Failf("property \"{}\" is {:?}: it must be a whole number from {} to {}", l.key, text,
                   l.min, l.max);
    }
  }
  return Ok();
}

}  // namespace tavix::props
