// Random values and digests behind key material, drawn from the operating
// system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::vault {

// `n` letters, each uniform over a-z and A-Z.
Result<std::string> SecureRandomLetters(size_t n);

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> SecureUUID();

// The raw 16-byte MD5 digest, and the same as 32 lower-case hex digits.
std::string Md5(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace tavix::vault
