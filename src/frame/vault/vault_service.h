// The keys of stored-data encryption, kept in the encrypted vault file.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tavix::vault {

class VaultService {
 public:
  virtual ~VaultService() = default;
  // Each value is 32 lower-case hexadecimal characters, created on first use.
  virtual Result<std::string> GetLDBIV() = 0;
  virtual Result<std::string> GetLDBKey() = 0;
  virtual Result<std::string> GetPQIV() = 0;
  virtual Result<std::string> GetPQKey() = 0;
};

}  // namespace tavix::vault
