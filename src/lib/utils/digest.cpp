/*
 * One-shot digests through OpenSSL's EVP_Digest, returned raw or as lower-case hexadecimal text.
 */
#include "lib/utils/digest.h"

#include <openssl/evp.h>

#include "lib/strings/hex.h"

namespace tavix::utils {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string Md5String(std::string_view bytes) { return strings::LowerHex(Md5(bytes)); }

std::string Sha256String(std::string_view bytes) {
  // Exactly the 32 bytes that SHA-256 yields; len receives that size and is not used further.
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return strings::LowerHex(out);
}

}  // namespace tavix::utils
