// A JSON Web Key set (RFC 7517) as the cloud hands it out: keys by key id,
// RSA keys turned into public keys once, when the set is read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/httpsig/verifier.h"
#include "lib/errors/error.h"

namespace tavix::httpsig {

struct JwkEntry {
  std::string key_id;
  std::string key_type;  // "kty"
  PublicKey rsa;         // null for a key that is not RSA
};

class JwkSet {
 public:
  explicit JwkSet(std::vector<JwkEntry> keys) : keys_(std::move(keys)) {}
  // The first key with the id, or null.
  const JwkEntry* Find(std::string_view key_id) const;
  size_t size() const { return keys_.size(); }

 private:
  std::vector<JwkEntry> keys_;
};

// Fails on text that is not a key set or on an RSA key with bad material.
Result<std::shared_ptr<const JwkSet>> ParseJwkSet(std::string_view text);

// The key as an RSA public key.
Result<PublicKey> RsaPublicKey(const JwkEntry& entry);

}  // namespace tavix::httpsig
