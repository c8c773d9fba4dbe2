// Salted hashes of the keys the log masker replaces, cached for a while.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"

namespace tavix::mask {

class HashPool {
 public:
  virtual ~HashPool() = default;
  // The SHA-256 digest of the salt followed by the key, as 64 lower-case
  // hexadecimal characters.
  virtual std::string Get(std::string_view key) = 0;
  // The first 8 characters of Get(key).
  virtual std::string Short(std::string_view key) = 0;
};

// A pool whose cache entries expire 10 minutes after they were stored; a
// sweeper of its own removes expired entries every 10 minutes. `clock`
// (its monotonic time) defaults to the real clock.
std::unique_ptr<HashPool> NewHashPool(std::string salt, clock::ClockPtr clock = nullptr);

}  // namespace tavix::mask
