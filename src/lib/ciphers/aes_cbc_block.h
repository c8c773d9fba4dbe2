// AES in CBC mode with a fixed key and a fixed IV: the cipher behind both
// kinds of stored-data encryption. Equal plaintexts give equal ciphertexts,
// which the searchable encrypted columns rely on.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ciphers/block.h"
#include "lib/errors/error.h"

namespace tavix::ciphers {

// Builds a prepared AES-CBC block. `key` must be 16, 24 or 32 bytes
// (AES-128/192/256), otherwise the error reads "NewCipherFailed: <cause>".
// Only the first 16 bytes of `iv` are used; a shorter `iv` is refused the same
// way. Both are taken as raw bytes (the vault's hexadecimal texts are not
// decoded).
//
// The block is read-only once built and may be used from any number of
// threads. `Encrypt` pads with PKCS#7 and returns an empty input unchanged;
// `Decrypt` is lenient: an input that is empty or not a whole number of
// 16-byte blocks comes back unchanged (values stored before encryption was
// switched on), and the last decrypted byte n removes n bytes without further
// checks (n larger than the input returns the input itself).
Result<std::unique_ptr<Block>> NewAesCBCBlock(std::string_view key, std::string_view iv);

// `data` followed by n copies of the byte n, n = block_size - len % block_size
// (1..block_size). `block_size` must be between 1 and 255.
std::string PKCS7Padding(std::string_view data, size_t block_size);

}  // namespace tavix::ciphers
