// A key/value map of texts, kept as a tag-length-value body in a storage.
//
// Body: the bytes AB CD 01, a 32-bit big-endian header length and the header
// "tlv-vault", then entries of 32-bit big-endian key length, key, 32-bit
// big-endian value length and value. On reading a key or value length above
// 10240 is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/closer/closeable_base.h"
#include "lib/errors/error.h"
#include "lib/vault/storage.h"

namespace tavix::vault {

// The error of `Get` for an absent key (its text is "NotExits").
const Error& NotExits();

class Vault {
 public:
  virtual ~Vault() = default;
  // Marks the vault closed once; closing releases nothing.
  virtual void Close() = 0;
  // Writes the whole map to the storage.
  virtual Status Commit() = 0;
  // The value of `key`, or NotExits().
  virtual Result<std::string> Get(std::string_view key) const = 0;
  virtual std::vector<std::string> GetKeys() const = 0;
  virtual bool IsClosed() const = 0;
  // Reads the storage into the map (adding to what it holds). A storage
  // without a body is an empty vault. Entries read before a failure stay.
  virtual Status Prepare() = 0;
  // Puts the value into the map; nothing is written until Commit.
  virtual Status Set(std::string key, std::string value) = 0;
  virtual void SetErrorCallback(closer::HandleErrorFunc f) = 0;
};

// An empty vault over the storage. Not safe for concurrent use: its owner
// serialises access.
std::unique_ptr<Vault> NewTLVVault(std::unique_ptr<VaultStorage> storage);

// The body that Commit writes for `entries`, in that order.
std::string EncodeTLVBody(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavix::vault
