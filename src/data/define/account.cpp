#include "data/define/account.h"

#include <limits>

namespace tavix::define {
namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochInAdTicks = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;
__extension__ typedef __int128 Int128;
}  // namespace

bool IsAccountExpiredAt(int64_t account_expires, std::chrono::system_clock::time_point now) {
  if (account_expires == 0 || account_expires == std::numeric_limits<int64_t>::max()) return false;
  // Widened so that values near the ends of the range cannot overflow; the
  // division truncates toward zero.
  Int128 seconds = (static_cast<Int128>(account_expires) - kUnixEpochInAdTicks) / kTicksPerSecond;
  auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return seconds * 1000000000 < static_cast<Int128>(now_ns);
}

bool IsAccountExpired(int64_t account_expires) {
  return IsAccountExpiredAt(account_expires, std::chrono::system_clock::now());
}

}  // namespace tavix::define
