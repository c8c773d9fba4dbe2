// The salt of the log masker's hashes when the installation supplies none.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tavix::logger {

// The salt kept in `dir`/"log.salt" (mode 0600), generated at random and
// stored there the first time. Concurrent first starts agree on one salt.
Result<std::string> LoadOrCreateHashSalt(const std::string& dir);

// A new random salt of 32 ASCII letters from the operating system's
// cryptographic source.
std::string RandomHashSalt();

}  // namespace tavix::logger
