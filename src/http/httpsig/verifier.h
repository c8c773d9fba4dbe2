// Verification of signed requests: RSASSA-PSS with SHA-512 over the signature
// base, any salt length, keys registered by key id.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/httpsig/message.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::httpsig {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `key` (null stays null).
PublicKey AdoptKey(EVP_PKEY* key);

struct VerifySettings {
  clock::ClockPtr clock;  // the system clock when unset
  // A "created" parameter must lie within this span of now, either way.
  std::chrono::seconds max_age{900};
  // Components every chosen entry must cover.
  std::vector<std::string> required = {"@method", "@path", "@query", "@authority"};
};

struct VerifyKey {
  std::string alg;
  PublicKey key;
};
using VerifyKeys = std::map<std::string, VerifyKey, std::less<>>;

// Configures the keys of one verifier.
using VerifyOption = std::function<void(VerifyKeys&)>;
VerifyOption WithVerifyRsaPssSha512(std::string key_id, PublicKey key);

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Checks the "Signature" and "Signature-Input" of the message; the error's
  // text is what the answer carries.
  virtual Status Verify(const SignatureMessage& msg) const = 0;
};

std::unique_ptr<Verifier> NewVerifier(VerifySettings settings,
                                      const std::vector<VerifyOption>& options);

// RSASSA-PSS (MGF1 SHA-512) over SHA-512 of `data`, any salt length.
bool VerifyRsaPssSha512(EVP_PKEY* key, std::string_view data, std::string_view signature);

}  // namespace tavix::httpsig
