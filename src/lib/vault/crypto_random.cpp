/*
 * Turns bytes from OpenSSL's random generator into letters and UUIDs, and computes MD5 digests in
 * raw and hex form. Both random functions go through one fill step and pass its failure on, so a
 * caller gets a complete value or an error.
 */
#include "lib/vault/crypto_random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tavix::vault {
namespace {

std::string LowerHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0xAB becomes "ab".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

Status RandomFill(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Fail("cryptographic random source failed");
  return Ok();
}

}  // namespace

Result<std::string> SecureRandomLetters(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // 208 = 4 * 52: bytes at or above it are drawn again, so every letter is
  // equally likely.
  static constexpr unsigned kLimit = 4 * kLetters.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (auto st = RandomFill(buf, sizeof(buf)); !st) return Fail(st.error());
    for (unsigned char b : buf) {
      // Byte 53 gives 53 % 52 = 1, the letter "b", while 210 is skipped. On average 52 of the 64
      // bytes are usable, so longer texts take several fills.
      if (b < kLimit && out.size() < n) out += kLetters[b % kLetters.size()];
    }
  }
  return out;
}

Result<std::string> SecureUUID() {
  unsigned char b[16];
  if (auto st = RandomFill(b, sizeof(b)); !st) return Fail(st.error());
  // Byte 6 opens the third group, which therefore starts with 4; byte 8 opens the fourth, which
  // starts with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex = LowerHex(b, sizeof(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // The length is passed along because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string Md5Hex(std::string_view data) {
  std::string digest = Md5(data);
  return LowerHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

}  // namespace tavix::vault
