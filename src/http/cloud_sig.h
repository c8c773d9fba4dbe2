// The check of signed requests: the operations marked "x-cloud-sig" are called
// by the vendor's cloud and must carry a signature made with one of the
// cloud's keys. The keys arrive with the hub information (see CloudService);
// a verifier is built per request around the one key the request names.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http.h"
#include "frame/env/env_manager.h"
#include "http/httpsig/jwks.h"
#include "http/httpsig/verifier.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::http {

inline constexpr std::string_view kCodeUnauthorized = "CODE_DIRECTORY_U_UNAUTHORIZED";

// The cloud's request-signature keys, shared by the refresh and every request.
// There is none until the first successful load; a load parses the whole set
// and replaces it under the mutex. A loaded set is never changed, so a key
// found in it stays usable after the lock is released.
class RequestSigKeys {
 public:
  // The current set, or null before the first successful load.
  std::shared_ptr<const httpsig::JwkSet> Current() const;
  // Parses `text` and replaces the set; a text that does not parse leaves the
  // set as it was and gives "parsing JWKS: <cause>".
  Status Load(std::string_view text);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const httpsig::JwkSet> set_;  // guarded by mu_
};

// The key id of a "Signature-Input" text: what follows the first "keyid=" and
// one more character, up to the next double quote.
Result<std::string> ExtractKeyID(std::string_view signature_input);

struct RequestSigKey {
  std::string key_id;
  httpsig::PublicKey key;
};
// The key the request names, from the current set: "extract keyid failed:
// <cause>", "key not found" or the conversion failure of a key that is not RSA.
Result<RequestSigKey> GetRequestSigPubKey(const RequestSigKeys& keys,
                                          std::string_view signature_input);

struct CloudSigSettings {
  std::shared_ptr<const RequestSigKeys> keys;
  // Whether the console works with the cloud-side user service. There the
  // marked operations are refused until a key set is loaded; in the local
  // environment, where no signer exists, they pass without keys.
  std::shared_ptr<env::EnvManager> env;
  // "IS_LOCAL" (honoured only on test consoles): no check at all.
  bool is_local = false;
  httpsig::VerifySettings verify;
  // Default: "http/CloudSigVerifyMiddleware" at debug level.
  log::LoggerPtr logger;
};

// A builder that puts `cloudSigCheckHandler` in front of what `next` builds
// (of the handler itself when `next` is null).
api::HandlerBuilder CloudSigVerify(CloudSigSettings settings, api::HandlerBuilder next = nullptr);

}  // namespace tavix::http
