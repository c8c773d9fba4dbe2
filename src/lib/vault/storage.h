// Where a vault's serialised body is kept: a file, and an AES-CFB layer over
// any storage.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::vault {

class VaultStorage {
 public:
  virtual ~VaultStorage() = default;
  // The stored bytes, or nothing when no body has been stored yet.
  virtual Result<std::optional<std::string>> Read() = 0;
  // Replaces the stored bytes as a whole.
  virtual Status Write(std::string_view data) = 0;
};

// A storage on one file. Only a file that does not exist reads as nothing;
// any other failure to examine it is an error, so an unreadable vault is never
// mistaken for an empty one and overwritten. Writes are atomic (see
// WriteFileAtomic), the file having permission 0600.
std::unique_ptr<VaultStorage> NewFileVaultStorage(std::string path);

// An AES-CFB (128-bit segments) layer over `inner`, keyed by `aes_key` (16, 24
// or 32 bytes). The stored form is a 16-letter IV, new for every write, then
// the encrypted body. Reading an empty stored form fails with
// "read iv failed: EOF"; a stored form shorter than 16 bytes is read with the
// rest of the IV zero.
std::unique_ptr<VaultStorage> NewAesVaultStorage(std::string aes_key,
                                                 std::unique_ptr<VaultStorage> inner);

// Writes `data` to a new file beside `path` with permission `mode`, flushes it
// to disk, renames it over `path` and flushes the folder: a failure or a crash
// at any point leaves either the old file or the new one, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tavix::vault
