// The block cipher behind stored-data encryption.
#pragma once

#include <string>
#include <string_view>

namespace tavix::ciphers {

// Byte strings are held in std::string.
class Block {
 public:
  virtual ~Block() = default;
  virtual std::string Decrypt(std::string_view data) const = 0;
  virtual std::string Encrypt(std::string_view plain) const = 0;
};

}  // namespace tavix::ciphers
