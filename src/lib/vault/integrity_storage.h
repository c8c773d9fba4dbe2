// An integrity check of a vault body: every write marks the body's format
// byte 02 and puts an entry holding an HMAC-SHA-256 of the rest of the body
// first among the entries; every read of such a body checks the entry and
// hands on the body without it. A body of format 01 was written before the
// check existed and is handed on as it is; any other format byte is damage.
#pragma once

#include <memory>
#include <string>

#include "lib/vault/storage.h"

namespace tavix::vault {

// The key of the integrity entry. It sorts before every other key.
inline constexpr std::string_view kIntegrityKey = ".integrity";

class IntegrityVaultStorage : public VaultStorage {
 public:
  // Reads fail when the entry does not match the rest of the body ("the
  // vault failed its integrity check"); a body without the entry (written
  // before the check existed) reads as it is.
  Result<std::optional<std::string>> Read() override = 0;
  // Whether the last body read carried the entry; false after reading a body
  // from before the check, or nothing.
  virtual bool LastReadWasChecked() const = 0;
};

// `mac_key` keys the HMAC; `inner` holds the body with the entry.
std::unique_ptr<IntegrityVaultStorage> NewIntegrityVaultStorage(
    std::string mac_key, std::unique_ptr<VaultStorage> inner);

// The HMAC key a vault file key gives.
std::string IntegrityKeyFor(std::string_view file_key);

}  // namespace tavix::vault
