// The request as the signature verifier sees it, the parsed parameters of one
// "Signature-Input" entry and the signature base built from both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "lib/errors/error.h"

namespace tavix::httpsig {

struct SignatureMessage {
  std::string method;
  std::string authority;  // the "Host" as received
  std::string path;       // decoded, "/api/v1/idp" shown as "/api/idp"
  std::string query;      // raw, without "?"
  api::Headers header;    // the request's fields plus "Host"
};

// The message of a request; the path is the public one the front proxy signs.
SignatureMessage MessageFromRequest(const api::Request& req);

// The creation time written when an entry carries none (the zero time, year 1).
inline constexpr int64_t kZeroCreated = -62135596800;

struct SignatureParams {
  std::vector<std::string> items;  // covered component names, as listed
  std::string key_id;
  std::string alg;
  std::optional<int64_t> created;
  std::optional<int64_t> expires;
  std::string nonce;
};

// One definition (the text after "label="); nullopt when malformed.
std::optional<SignatureParams> ParseSignatureParams(std::string_view definition);

// The "@signature-params" value: names lower-cased, parameters in the fixed
// order created, keyid, alg, expires; the nonce is never written.
std::string SerializeSignatureParams(const SignatureParams& params);

// The text that is hashed and signed. Fails with "'<name>' header not found"
// for a covered header the message lacks.
Result<std::string> SignatureBase(const SignatureMessage& msg, const SignatureParams& params);

}  // namespace tavix::httpsig
