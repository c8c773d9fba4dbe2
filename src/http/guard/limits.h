// In-memory guards keyed by the caller's address: a sliding-window request
// limit and a block after repeated authentication failures. Both forget
// everything when the process ends. Windows run on the monotonic clock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/guard/sweeper.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::guard {

class IPRateLimiter {
 public:
  // Starts the sweeper, which every `window` forgets the addresses without a
  // request inside the last window. `after_sweep` runs after each sweep.
  IPRateLimiter(int limit, clock::Duration window, clock::ClockPtr clock = nullptr,
                std::function<void()> after_sweep = nullptr);

  // True when the request is admitted; refused requests are not recorded.
  // The empty address is always admitted and never recorded.
  bool Allow(const std::string& address);
  void Sweep();
  // How many addresses are tracked.
  size_t Tracked() const;

 private:
  const int limit_;
  const clock::Duration window_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;  // guards requests_
  std::unordered_map<std::string, std::deque<clock::SteadyTime>> requests_;
  std::function<void()> after_sweep_;
  std::unique_ptr<Sweeper> sweeper_;  // last: stops before the rest goes
};

class IPFailureGuard {
 public:
  IPFailureGuard(int max_fails, clock::Duration window, clock::Duration block_for,
                 clock::ClockPtr clock = nullptr, std::function<void()> after_sweep = nullptr);

  // "IP blocked due to repeated auth failures, retry after <RFC 3339>" while
  // the address is blocked; an expired block is removed here.
  Status IsBlocked(const std::string& address);
  // How long the address's block still runs; none when it is not blocked.
  std::optional<clock::Duration> BlockLeft(const std::string& address) const;
  void RecordFailure(const std::string& address);
  void Sweep();
  // Addresses with failures, and addresses with a block.
  std::pair<size_t, size_t> Tracked() const;

 private:
  const int max_fails_;
  const clock::Duration window_;
  const clock::Duration block_for_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;  // guards failures_ and blocked_
  std::unordered_map<std::string, std::deque<clock::SteadyTime>> failures_;
  std::unordered_map<std::string, clock::SteadyTime> blocked_;
  std::function<void()> after_sweep_;
  std::unique_ptr<Sweeper> sweeper_;
};

// The caller's address as the guards see it. Only a peer listed in
// `trusted_proxies` (the front proxy) is believed about "X-Forwarded-For":
// the client is then the right-most entry (the one that proxy added),
// trimmed; a listed peer without the header gives "" (local services, never
// limited). Any other peer is keyed by its own address.
std::string ClientIP(std::string_view peer_address, std::optional<std::string_view> forwarded_for,
                     const std::vector<std::string>& trusted_proxies);

// The "http.trusted_proxies" list (comma-separated; "127.0.0.1" when empty).
std::vector<std::string> TrustedProxies(std::string_view property);

// The two limiters of the identity-provider paths.
class IDPRequestLimiter {
 public:
  IDPRequestLimiter(std::shared_ptr<IPRateLimiter> sso, std::shared_ptr<IPRateLimiter> scim)
      : sso_(std::move(sso)), scim_(std::move(scim)) {}
  // False when the request must be answered 429 with an empty body: a path
  // holding "/idp/sso/" asks the sign-on limiter, else one holding
  // "/idp/scim/v2/" the SCIM limiter; other paths are not limited.
  bool Admit(std::string_view path, const std::string& client_ip);

 private:
  std::shared_ptr<IPRateLimiter> sso_;
  std::shared_ptr<IPRateLimiter> scim_;
};

}  // namespace tavix::guard
