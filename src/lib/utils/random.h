// Random values. UUIDs and random letters come from the operating system's
// cryptographic source (they serve as keys and initialisation vectors); the
// general generator is for values that guard nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::utils {

// Fills `out` from the operating system's cryptographic source.
Status FillSecureRandom(std::span<uint8_t> out);

// A new random version-4 UUID (RFC 4122), canonical lower-case form. When the
// source fails: writes "new id failed " and the error to standard output and
// returns the empty text.
std::string NewUUID();
// `n` of them from one draw of the source (all empty when it fails, after the
// same line).
std::vector<std::string> NewUUIDs(size_t n);

// `n` letters drawn uniformly from a-z and A-Z.
std::string RandStringBytes(size_t n);

// A number from the process-wide general-purpose generator, seeded once with
// the current time; safe for concurrent use. Not for anything secret.
uint64_t GeneralRandom();

}  // namespace tavix::utils
