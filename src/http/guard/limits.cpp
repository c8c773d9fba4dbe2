/*
 * Both guards keep, per address, a deque of steady-clock times in the order they were pushed, so a
 * check can drop old ones from the front and a sweep can judge an address by its newest time
 * alone. Allow and RecordFailure trim only the address they are given; Sweep, driven by each
 * guard's own sweeper, removes the addresses that have gone quiet. ClientIP yields the key for
 * these tables, and its empty result passes Allow, IsBlocked and RecordFailure without being
 * counted.
 */
#include "http/guard/limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "frame/logger/log_record.h"

namespace tavix::guard {

namespace {

// Drops the times at or before `cutoff` from the front.
void DropOld(std::deque<clock::SteadyTime>& times, clock::SteadyTime cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

IPRateLimiter::IPRateLimiter(int limit, clock::Duration window, clock::ClockPtr clock,
                             std::function<void()> after_sweep)
    : limit_(limit),
      window_(window),
      clock_(clock::OrSystem(std::move(clock))),
      after_sweep_(std::move(after_sweep)) {
  // Created in the body, once the mutex and the table exist, because its task calls Sweep on this
  // object.
  sweeper_ = std::make_unique<Sweeper>(clock_, window_, [this] { Sweep(); });
}

bool IPRateLimiter::Allow(const std::string& address) {
  if (address.empty()) return true;
  std::lock_guard lock(mu_);
  auto now = clock_->Steady();
  auto& times = requests_[address];
  DropOld(times, now - window_);
  // With a limit of 500, the 500th request in a window finds 499 times and gets in; the next finds
  // 500 and is refused until the oldest ages out.
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void IPRateLimiter::Sweep() {
  {
    std::lock_guard lock(mu_);
    auto cutoff = clock_->Steady() - window_;
    std::erase_if(requests_,
                  [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  }
  // Called after the lock is released, so the callback may itself call Tracked, which takes the
  // same non-recursive mutex.
  if (after_sweep_) after_sweep_();
}

size_t IPRateLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

IPFailureGuard::IPFailureGuard(int max_fails, clock::Duration window, clock::Duration block_for,
                               clock::ClockPtr clock, std::function<void()> after_sweep)
    : max_fails_(max_fails),
      window_(window),
      block_for_(block_for),
      clock_(clock::OrSystem(std::move(clock))),
      after_sweep_(std::move(after_sweep)) {
  sweeper_ = std::make_unique<Sweeper>(clock_, window_, [this] { Sweep(); });
}

Status IPFailureGuard::IsBlocked(const std::string& address) {
  if (address.empty()) return Ok();
  std::lock_guard lock(mu_);
  auto it = blocked_.find(address);
  if (it == blocked_.end()) return Ok();
  auto now = clock_->Steady();
  if (now < it->second) {
    // The end as wall time, for the caller's message.
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second - now);
    // The time left comes from the steady clock and is added to the wall clock, because a steady
    // time has no calendar date.
    auto end = std::chrono::time_point_cast<std::chrono::seconds>(clock_->Now() + left);
    return Failf("IP blocked due to repeated auth failures, retry after {}", logger::Rfc3339(end));
  }
  blocked_.erase(it);
  return Ok();
}

// Being const, it leaves an expired block in place for IsBlocked or Sweep to erase.
std::optional<clock::Duration> IPFailureGuard::BlockLeft(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = blocked_.find(address);
  if (it == blocked_.end()) return std::nullopt;
  auto now = clock_->Steady();
  if (now >= it->second) return std::nullopt;
  return it->second - now;
}

void IPFailureGuard::RecordFailure(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard lock(mu_);
  auto now = clock_->Steady();
  auto& times = failures_[address];
  DropOld(times, now - window_);
  times.push_back(now);
  // With a limit of 5 and a 15-minute block, failures at minutes 0, 1, 2, 3 and 4 block until
  // minute 19. The times are kept, so a further failure that still finds enough of them in the
  // window moves the end later.
  if (static_cast<int>(times.size()) >= max_fails_) blocked_[address] = now + block_for_;
}

void IPFailureGuard::Sweep() {
  {
    std::lock_guard lock(mu_);
    auto now = clock_->Steady();
    auto cutoff = now - window_;
    std::erase_if(failures_,
                  [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
    std::erase_if(blocked_, [&](const auto& kv) { return kv.second <= now; });
  }
  if (after_sweep_) after_sweep_();
}

std::pair<size_t, size_t> IPFailureGuard::Tracked() const {
  std::lock_guard lock(mu_);
  return {failures_.size(), blocked_.size()};
}

std::string ClientIP(std::string_view peer_address, std::optional<std::string_view> forwarded_for,
                     const std::vector<std::string>& trusted_proxies) {
  std::string peer(Trim(peer_address));
  bool trusted =
      std::find(trusted_proxies.begin(), trusted_proxies.end(), peer) != trusted_proxies.end();
  if (!trusted) return peer;
  if (!forwarded_for) return {};
  std::string_view list = *forwarded_for;
  auto comma = list.rfind(',');
  return std::string(Trim(comma == std::string_view::npos ? list : list.substr(comma + 1)));
}

std::vector<std::string> TrustedProxies(std::string_view property) {
  std::vector<std::string> out;
  size_t pos = 0;
  // After a trailing comma `pos` equals the size; the piece is then empty, gets skipped, and the
  // loop ends.
  while (pos <= property.size()) {
    auto comma = property.find(',', pos);
    auto piece = Trim(property.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

// The first match returns, so a request is counted against at most one limiter.
bool IDPRequestLimiter::Admit(std::string_view path, const std::string& client_ip) {
  if (path.find("/idp/sso/") != std::string_view::npos) return sso_->Allow(client_ip);
  if (path.find("/idp/scim/v2/") != std::string_view::npos) return scim_->Allow(client_ip);
  return true;
}

}  // namespace tavix::guard
