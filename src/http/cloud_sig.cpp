/*
 * Checks the signature of requests to the operations marked for it and lets the others through.
 * CloudSigVerify wraps a handler in cloudSigCheckHandler, which takes the key id from the
 * Signature-Input field, finds that key in the current set and runs the inner handler behind a
 * verifier made for this one key. The set is shared with the refresh that replaces it, so a reader
 * takes a snapshot through Current. A refusal is raised, not returned.
 */
#include "http/cloud_sig.h"

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "frame/helper/raise.h"
#include "http/httpsig/middleware.h"

namespace tavix::http {
namespace {

constexpr std::string_view kKeyIdMarker = "keyid=";

[[noreturn]] void RaiseUnauthorized(std::string text) {
  helper::PanicCheckError(std::optional<Error>(Error::New(text)), kCodeUnauthorized);
  std::abort();  // PanicCheckError raises for an error
}

// The request's fields as JSON, without the caller's credentials.
std::string HeadersForLog(const api::Headers& headers) {
  nlohmann::json out = nlohmann::json::object();
  for (const api::Header& h : headers.items()) {
    if (api::SameHeaderName(h.name, "Authorization") || api::SameHeaderName(h.name, "Cookie"))
      continue;
    // The first push turns the new entry into an array, so a repeated field keeps its values: two
    // "Accept" fields give {"Accept": ["a", "b"]}.
    out[h.name].push_back(h.value);
  }
  // Header bytes need not be UTF-8; without the replacing handler the dump would throw on them and
  // the request would fail over a log line.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class cloudSigCheckHandler {
 public:
  cloudSigCheckHandler(std::shared_ptr<const CloudSigSettings> settings, api::Handler inner)
      : settings_(std::move(settings)), inner_(std::move(inner)) {}

  void operator()(api::Request& r, api::ResponseWriter& w) const {
    const CloudSigSettings& s = *settings_;
    if (s.is_local || !r.route || !r.route->route || !r.route->route->op) return inner_(r, w);
    if (r.route->route->op->cloud_sig.empty()) return inner_(r, w);

    const std::string* found = r.headers.First("Signature-Input");
    std::string_view input = found ? std::string_view(*found) : std::string_view();
    s.logger->Debugf("signatureInput: {}", input);

    // Looked at before the missing signature, so that without keys a marked request in the local
    // environment passes even when it is unsigned.
    if (!s.keys->Current()) {
      // Without keys the cloud's callers cannot be told from anyone else.
      if (CloudSide(r)) RaiseUnauthorized("request signature keys not loaded");
      return inner_(r, w);
    }
    if (input.empty()) RaiseUnauthorized("missing signature input");
    if (s.logger->Enabled(log::Level::kDebug)) {
      s.logger->Debugf("headers: {}", HeadersForLog(r.headers));
    }
    Result<RequestSigKey> key = GetRequestSigPubKey(*s.keys, input);
    if (!key) RaiseUnauthorized(key.error().Text());
    s.logger->Debugf("keyID: {}", key->key_id);

    api::HandlerBuilder verify = httpsig::NewVerifyMiddleware(
        s.verify, {httpsig::WithVerifyRsaPssSha512(key->key_id, key->key)});
    verify(inner_)(r, w);
  }

 private:
  // An environment that cannot be read counts as cloud-side: the check fails
  // closed.
  bool CloudSide(const api::Request& r) const {
    if (!settings_->env) return false;
    Result<bool> on = settings_->env->IsVQSEnabled(r.ctx);
    return !on || *on;
  }

  std::shared_ptr<const CloudSigSettings> settings_;
  api::Handler inner_;
};

}  // namespace

std::shared_ptr<const httpsig::JwkSet> RequestSigKeys::Current() const {
  // The pointer is copied under the lock; its holder keeps that set alive after Load has replaced
  // it.
  std::lock_guard lock(mu_);
  return set_;
}

Status RequestSigKeys::Load(std::string_view text) {
  // Parsed outside the lock, so requests reading the current set never wait
  // for a refresh; the new set then replaces the old one whole.
  Result<std::shared_ptr<const httpsig::JwkSet>> parsed = httpsig::ParseJwkSet(text);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "parsing JWKS"));
  std::lock_guard lock(mu_);
  set_ = std::move(*parsed);
  return Ok();
}

Result<std::string> ExtractKeyID(std::string_view signature_input) {
  // For the text sig1=();keyid="k1" the marker is found at 8, so the id starts at 8 + 6 + 1 = 15,
  // the next quote is at 17 and the answer is "k1". A text that ends right after the marker, or
  // has no closing quote, is a format error.
  size_t at = signature_input.find(kKeyIdMarker);
  if (at == std::string_view::npos) return Fail("signature input not found keyid");
  // The character after "keyid=" is meant to be the opening quote.
  size_t start = at + kKeyIdMarker.size() + 1;
  if (start > signature_input.size()) return Fail("keyid format error");
  size_t end = signature_input.find('"', start);
  if (end == std::string_view::npos) return Fail("keyid format error");
  return std::string(signature_input.substr(start, end - start));
}

Result<RequestSigKey> GetRequestSigPubKey(const RequestSigKeys& keys,
                                          std::string_view signature_input) {
  Result<std::string> key_id = ExtractKeyID(signature_input);
  if (!key_id) return Failf("extract keyid failed: {}", key_id.error().Text());
  // `set` must stay in scope until the key is converted: `entry` points into it, and a refresh may
  // drop the shared copy meanwhile. A set that is not loaded yet gives the same error as an
  // unknown key.
  std::shared_ptr<const httpsig::JwkSet> set = keys.Current();
  const httpsig::JwkEntry* entry = set ? set->Find(*key_id) : nullptr;
  if (!entry) return Fail("key not found");
  Result<httpsig::PublicKey> key = httpsig::RsaPublicKey(*entry);
  if (!key) return Fail(key.error());
  return RequestSigKey{std::move(*key_id), std::move(*key)};
}

api::HandlerBuilder CloudSigVerify(CloudSigSettings settings, api::HandlerBuilder next) {
  if (!settings.logger) {
    settings.logger = log::CreateLogger("http/CloudSigVerifyMiddleware", log::Level::kDebug);
  }
  // Nobody outside can load a store made here, so it never holds keys and marked requests take the
  // branch without keys.
  if (!settings.keys) settings.keys = std::make_shared<RequestSigKeys>();
  auto shared = std::make_shared<const CloudSigSettings>(std::move(settings));
  return [shared, next = std::move(next)](api::Handler h) -> api::Handler {
    return cloudSigCheckHandler(shared, next ? next(std::move(h)) : std::move(h));
  };
}

}  // namespace tavix::http
