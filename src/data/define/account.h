// Active Directory account expiry.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavix::define {

// True when the "accountExpires" value (100-nanosecond intervals since
// 1601-01-01 UTC) lies strictly before `now`. 0 and INT64_MAX never expire.
bool IsAccountExpiredAt(int64_t account_expires, std::chrono::system_clock::time_point now);

// The same against the system clock, read at each call.
bool IsAccountExpired(int64_t account_expires);

}  // namespace tavix::define
