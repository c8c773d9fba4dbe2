// MD5 digests (RFC 1321).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::utils {

std::array<uint8_t, 16> Md5(std::string_view bytes);
// The digest as 32 lower-case hexadecimal digits.
std::string Md5String(std::string_view bytes);

}  // namespace tavix::utils
