// MD5 (RFC 1321) and SHA-256 digests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::utils {

std::array<uint8_t, 16> Md5(std::string_view bytes);
// The digest as 32 lower-case hexadecimal digits.
std::string Md5String(std::string_view bytes);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string Sha256String(std::string_view bytes);

}  // namespace tavix::utils
