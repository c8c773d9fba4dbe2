/*
 * Random values from two separate sources. UUIDs and letters draw on FillSecureRandom, a checked
 * wrapper around OpenSSL's RAND_bytes, while GeneralRandom uses its own clock-seeded generator.
 * The callers treat a failed draw differently: the UUID functions return empty texts,
 * RandStringBytes aborts the process.
 */
#include "lib/utils/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "lib/strings/uuid.h"
#include "lib/utils/std_log.h"

namespace tavix::utils {

Status FillSecureRandom(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes takes its length as an int, so a larger size would not survive the cast below.
  if (out.size() > static_cast<size_t>(INT_MAX)) return Fail("random request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return Fail(Error::New(buf));
  }
  return Ok();
}

namespace {

// Random bytes for UUIDs; false (after the line on standard output) when the
// source failed.
bool DrawForIds(std::span<uint8_t> out) {
  if (auto st = FillSecureRandom(out); !st) {
    std::printf("new id failed %s\n", st.error().Text().c_str());
    std::fflush(stdout);
    return false;
  }
  return true;
}

// The version-4 UUID of 16 random bytes.
std::string V4Text(std::span<const uint8_t, 16> random) {
  std::array<uint8_t, 16> b;
  std::copy(random.begin(), random.end(), b.begin());
  // The masks keep the random low bits and fix the high ones: 0xFF becomes 0x4F here and 0xBF in
  // byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return strings::UuidText(b);
}

}  // namespace

std::vector<std::string> NewUUIDs(size_t n) {
  std::vector<std::string> out(n);
  std::vector<uint8_t> b(16 * n);
  if (n == 0 || !DrawForIds(b)) return out;
  for (size_t i = 0; i < n; ++i) out[i] = V4Text(std::span<const uint8_t, 16>(&b[16 * i], 16));
  return out;
}

// The vector has one element even when the draw fails, so front is valid and gives the empty text.
std::string NewUUID() { return std::move(NewUUIDs(1).front()); }

std::string RandStringBytes(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr unsigned kCount = sizeof(kLetters) - 1;  // 52
  // 208 is 4 * 52, so each letter matches exactly four byte values; taking 208 to 255 as well
  // would favour the first 48 letters.
  constexpr unsigned kLimit = 256 - (256 % kCount);  // 208: no modulo bias below it
  std::string out;
  out.reserve(n);
  std::array<uint8_t, 64> buf{};
  while (out.size() < n) {
    if (auto st = FillSecureRandom(buf); !st) {
      // Letters that guard a key must never come from a weaker source.
      StdLog("random source failed: " + st.error().Text());
      std::abort();
    }
    for (uint8_t b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kLetters[b % kCount]);
      if (out.size() == n) break;
    }
  }
  return out;
}

uint64_t GeneralRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));  // guarded by mu
  // Concurrent callers share gen, and each call changes its state.
  std::lock_guard lock(mu);
  return gen();
}

}  // namespace tavix::utils
