/*
 * Lets a handler run only after the request's signature, and its body digest when one is sent,
 * have been checked. One verifier is built when the middleware is created and shared by the
 * handlers it wraps. The signature comes first because it needs only the headers, and the first
 * check that fails ends the request with a 400.
 */
#include "http/httpsig/middleware.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>

#include "lib/strings/base64.h"

namespace tavix::httpsig {

void WriteSignatureError(api::ResponseWriter& w, const Error& err) {
  w.SetHeader("Content-Type", "text/plain");
  w.WriteHeader(400);
  w.Write("invalid required signature: " + err.Text());
}

Status CheckDigest(std::string_view header, std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  std::string want = "id-sha256=" + strings::Base64Encode(std::string_view(
                                        reinterpret_cast<const char*>(md), sizeof md));
  // CRYPTO_memcmp reads want.size() bytes from both buffers, so unequal lengths must be ruled out
  // first or a short header would be read past its end.
  if (want.size() != header.size() || CRYPTO_memcmp(want.data(), header.data(), want.size()) != 0) {
    return std::unexpected(Error::New("Digest verify failed"));
  }
  return {};
}

api::HandlerBuilder NewVerifyMiddleware(VerifySettings settings,
                                        const std::vector<VerifyOption>& options) {
  std::shared_ptr<const Verifier> v = NewVerifier(std::move(settings), options);
  return [v](api::Handler next) -> api::Handler {
    return [v, next = std::move(next)](api::Request& req, api::ResponseWriter& w) {
      // This has to precede MessageFromRequest, so that a signature covering the content length of
      // a bodiless GET or DELETE finds the field in the message.
      if (!req.headers.Has("Content-Length") && (req.method == "GET" || req.method == "DELETE")) {
        req.headers.Set("Content-Length", "0");
      }
      if (Status st = v->Verify(MessageFromRequest(req)); !st) {
        WriteSignatureError(w, st.error());
        return;
      }
      // The body stays readable from the start for the handler, so it is read
      // here only when its digest is to be checked.
      const std::string* digest = req.headers.Last("Digest");
      if (digest && !digest->empty()) {
        Result<std::string> body = req.body.ReadAll();
        if (!body) {
          WriteSignatureError(w, body.error());
          return;
        }
        if (Status st = CheckDigest(*digest, *body); !st) {
          WriteSignatureError(w, st.error());
          return;
        }
      }
      next(req, w);
    };
  };
}

}  // namespace tavix::httpsig
