// The wrapper that verifies a signed request before its handler runs: the
// "Content-Length: 0" rule, the signature, the optional body "Digest".
#pragma once

#include <string_view>
#include <vector>

#include "api/http.h"
#include "http/httpsig/verifier.h"

namespace tavix::httpsig {

// Answers 400 "text/plain" "invalid required signature: <text>".
void WriteSignatureError(api::ResponseWriter& w, const Error& err);

// Compares `header` with "id-sha256=" and the base64 SHA-256 of `body` in
// constant time; fails with "Digest verify failed".
Status CheckDigest(std::string_view header, std::string_view body);

api::HandlerBuilder NewVerifyMiddleware(VerifySettings settings,
                                        const std::vector<VerifyOption>& options);

}  // namespace tavix::httpsig
