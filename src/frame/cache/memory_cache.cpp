/*
 * Keeps cache entries in one hash map behind a reader-writer lock. Reads share the lock and treat
 * an expired entry as absent without erasing it; writes take the lock alone, so their check and
 * change form one step. Expired entries are cleared by sweeps that run when an insertion finds the
 * map has reached sweep_at_.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "frame/cache/cache.h"

namespace tavix::cache {
namespace {

using TimePoint = clock::SteadyTime;

struct Entry {
  std::string text;
  std::optional<TimePoint> expires;  // none: never
};

class memoryCache : public Cache {
 public:
  explicit memoryCache(clock::ClockPtr clock) : clock_(clock::OrSystem(std::move(clock))) {}

  Status Del(const Context&, const std::vector<std::string>& keys) override {
    // One lock covers the whole list, so no reader sees only some of the keys removed.
    std::unique_lock lock(mu_);
    for (const auto& k : keys) entries_.erase(k);
    return Ok();
  }

  Status MultiGet(const Context&, const std::vector<std::string>&, nlohmann::json&) override {
    return Fail(ImplementMe());
  }
  Status MultiSet(const Context&, const std::map<std::string, nlohmann::json>&, Duration) override {
    return Fail(ImplementMe());
  }
  Status SetCacheWithNotFound(const Context&, std::string_view) override {
    return Fail(ImplementMe());
  }

  std::optional<std::string> GetText(const Context&, std::string_view key) override {
    TimePoint now = clock_->Steady();
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.text;
  }

  void SetText(const Context&, std::string_view key, std::string text, Duration ttl) override {
    TimePoint now = clock_->Steady();
    Entry e = MakeEntry(std::move(text), ttl);
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(std::string(key), std::move(e));
    SweepWhenGrown(now);
  }

  // An expired entry counts as absent and is overwritten in place.
  bool SetTextIfAbsent(const Context&, std::string_view key, std::string text,
                       Duration ttl) override {
    TimePoint now = clock_->Steady();
    Entry e = MakeEntry(std::move(text), ttl);
    std::unique_lock lock(mu_);
    // `e` is passed as a copy because the expired case below still needs its text.
    auto [it, inserted] = entries_.try_emplace(std::string(key), e);
    if (inserted) {
      SweepWhenGrown(now);
      return true;
    }
    if (!Expired(it->second, now)) return false;
    it->second = std::move(e);
    // The map did not grow here, so no sweep is due.
    return true;
  }

  bool DelTextIfHolding(const Context&, std::string_view key, std::string_view text) override {
    TimePoint now = clock_->Steady();
    std::unique_lock lock(mu_);
    auto it = entries_.find(std::string(key));
    // The expiry check comes before the text: a holder whose time ran out gets false even if its
    // text is still stored.
    if (it == entries_.end() || Expired(it->second, now) || it->second.text != text) return false;
    entries_.erase(it);
    return true;
  }

  bool RenewTextIfHolding(const Context&, std::string_view key, std::string_view text,
                          Duration ttl) override {
    TimePoint now = clock_->Steady();
    std::unique_lock lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end() || Expired(it->second, now) || it->second.text != text) return false;
    // The new time counts from now, not from the old expiry; zero or less makes the entry
    // permanent.
    it->second.expires =
        ttl > Duration::zero() ? std::optional<TimePoint>(now + ttl) : std::nullopt;
    return true;
  }

  std::size_t Size() override {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  // The fewest entries held before a write looks for expired ones.
  static constexpr std::size_t kMinSweepSize = 64;

  // An entry is still live at the exact instant of its expiry, and one without an expiry stays
  // live.
  static bool Expired(const Entry& e, TimePoint now) { return e.expires && *e.expires < now; }

  // Drops the expired entries once the store has grown to twice what the
  // last sweep left, so that it never holds more than about twice the live
  // entries and each write pays a constant share of the sweeps. mu_ held.
  void SweepWhenGrown(TimePoint now) {
    if (entries_.size() < sweep_at_) return;
    std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
    // If 40 entries survive, the next sweep waits for 80; if 10 survive, the minimum of 64
    // applies.
    sweep_at_ = std::max(kMinSweepSize, 2 * entries_.size());
  }

  Entry MakeEntry(std::string text, Duration ttl) const {
    Entry e{std::move(text), std::nullopt};
    // A positive time to live puts the expiry after the caller's earlier `now`, so the sweep in
    // the same write cannot drop the new entry.
    if (ttl > Duration::zero()) e.expires = clock_->Steady() + ttl;
    return e;
  }

  const clock::ClockPtr clock_;
  std::shared_mutex mu_;  // guards entries_ and sweep_at_
  // Expired entries stay until a write's sweep drops them, their key is set
  // again or deleted.
  std::unordered_map<std::string, Entry> entries_;
  std::size_t sweep_at_ = kMinSweepSize;
};

}  // namespace

const Error& ErrPlaceholder() {
  // Built once on first use, so the returned reference stays valid between calls.
  static const Error e = Error::New("cache: placeholder");
  return e;
}

std::unique_ptr<Cache> NewMemoryCache(log::LoggerPtr /*logger*/, clock::ClockPtr clock) {
  return std::make_unique<memoryCache>(std::move(clock));
}

std::unique_ptr<Cache> NewCache(log::LoggerPtr logger) { return NewMemoryCache(std::move(logger)); }

}  // namespace tavix::cache
