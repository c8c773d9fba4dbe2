// A request signer like the cloud's: RSASSA-PSS with SHA-512 (MGF1 SHA-512)
// over the signature base, with one RSA key pair per test program, and that
// key's public half as a JSON Web Key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "http/httpsig/verifier.h"

namespace tavix::testing {

// Generated once per process: generating one costs.
const httpsig::PublicKey& TestSigningKey();

// The standard base64 of the signature over `base`.
std::string SignBase(std::string_view base, int salt_len = 64);

// {"kty": "RSA", "kid": kid, "alg": "PS512", "n", "e"} of the test key.
nlohmann::json TestJwk(std::string kid);

// Sets "Signature-Input" to `input` ("label=definition") and "Signature" to
// the label and the signature of the base the request gives for it; an input
// whose base cannot be built is signed over its own text.
void SignRequest(api::Request& req, const std::string& input, int salt_len = 64);

// The curl arguments ("-H" and header, twice) that sign a request as the
// cloud does, now, by key `key_id`: method, path, query (without "?") and
// authority ("host:port") covered.
std::vector<std::string> SignedCurlHeaders(const std::string& method, const std::string& path,
                                           const std::string& query, const std::string& authority,
                                           const std::string& key_id = "k1");

}  // namespace tavix::testing
