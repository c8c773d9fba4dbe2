/*
 * Computes salted SHA-256 hashes as hexadecimal text and keeps them in a map, so that repeated
 * keys skip the hashing. Callers of Get and the sweeper thread share that map and the stop flag
 * under one mutex. Get decides by itself whether an entry is still fresh, so the sweeper only
 * keeps the map from holding expired entries. Destroying the pool stops and joins the sweeper
 * before the fields go away.
 */
#include "lib/mask/hash_pool.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/strings/hex.h"

namespace tavix::mask {
namespace {

constexpr auto kTimeToLive = std::chrono::minutes(10);
constexpr auto kSweepInterval = std::chrono::minutes(10);

std::string SaltedSha256Hex(std::string_view salt, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, key.data(), key.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return strings::LowerHex(std::span<const uint8_t>(digest, len));
}

class hashPool : public HashPool {
 public:
  hashPool(std::string salt, clock::ClockPtr clock)
      : salt_(std::move(salt)),
        clock_(clock::OrSystem(std::move(clock))),
        sweeper_([this] { SweepLoop(); }) {}

  ~hashPool() override {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so the sweeper cannot test the flag, miss the change and then sleep
      // through the notification.
      stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
  }

  std::string Get(std::string_view key) override {
    auto now = clock_->Steady();
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(std::string(key));
      if (it != cache_.end() && now < it->second.expires) return it->second.hash;
    }
    // Hashing runs without the lock, so it does not hold up other callers. Two threads that miss
    // the same key both compute it and store the same hash.
    std::string hash = SaltedSha256Hex(salt_, key);
    std::lock_guard lock(mu_);
    cache_[std::string(key)] = {hash, now + kTimeToLive};
    return hash;
  }

  std::string Short(std::string_view key) override { return Get(key).substr(0, 8); }

 private:
  struct Cached {
    std::string hash;
    clock::SteadyTime expires;
  };

  void SweepLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (clock_->WaitFor(lock, wake_, kSweepInterval, [this] { return stopping_; })) return;
      auto now = clock_->Steady();
      // Same boundary as in Get: an entry whose expiry equals now has expired.
      std::erase_if(cache_, [&](const auto& kv) { return !(now < kv.second.expires); });
    }
  }

  const std::string salt_;
  const clock::ClockPtr clock_;
  std::mutex mu_;  // guards cache_ and stopping_
  std::unordered_map<std::string, Cached> cache_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::jthread sweeper_;  // last: starts after the fields it uses
};

}  // namespace

std::unique_ptr<HashPool> NewHashPool(std::string salt, clock::ClockPtr clock) {
  return std::make_unique<hashPool>(std::move(salt), std::move(clock));
}

}  // namespace tavix::mask
