#include "lib/utils/digest.h"

#include <openssl/evp.h>

namespace tavix::utils {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

namespace {

template <size_t N>
std::string LowerHex(const std::array<uint8_t, N>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string Md5String(std::string_view bytes) { return LowerHex(Md5(bytes)); }

std::string Sha256String(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return LowerHex(out);
}

}  // namespace tavix::utils
