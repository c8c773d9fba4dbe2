/*
 * Decides whether a request message was signed by a registered key and is still within its time
 * limits. Options fill a key map once, at construction, and Verify only reads it afterwards.
 * Verify picks one Signature-Input entry by key id, finds the signature with the same label,
 * rebuilds the signature base from the message and hands both to the RSA-PSS check. The time
 * limits come last, and the first failing step decides the error text.
 */
#include "http/httpsig/verifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/strings/base64.h"
#include "lib/utils/text.h"

namespace tavix::httpsig {
namespace {

constexpr std::string_view kAlgRsaPssSha512 = "rsa-pss-sha512";

Error ErrHeadersNotFound() { return Error::New("signature headers not found"); }
Error ErrParse() { return Error::New("unable to parse signature headers"); }

// Strips the colons that wrap a signature value, so ":YWJj:" gives "YWJj". A value made only of
// colons becomes empty, which Verify answers as a parse error.
std::string_view TrimColons(std::string_view s) {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

class verifier final : public Verifier {
 public:
  verifier(VerifySettings settings, VerifyKeys keys)
      : settings_(std::move(settings)), keys_(std::move(keys)) {
    // Settled here so that Verify can use the clock without a null check.
    settings_.clock = clock::OrSystem(std::move(settings_.clock));
  }

  Status Verify(const SignatureMessage& msg) const override {
    const std::string* sig_header = msg.header.First("Signature");
    const std::string* input_header = msg.header.First("Signature-Input");
    if (!sig_header || !input_header || sig_header->empty() || input_header->empty()) {
      return std::unexpected(ErrHeadersNotFound());
    }
    std::vector<std::string_view> sigs = utils::SplitAll(*sig_header, ", ");
    std::vector<std::string_view> inputs = utils::SplitAll(*input_header, ", ");
    // Only the counts must agree; the order may differ, since the signature is looked up by label
    // below.
    if (sigs.size() != inputs.size()) return std::unexpected(ErrParse());

    std::string_view label;
    SignatureParams params;
    const VerifyKey* key = nullptr;
    // The first entry whose key id is registered wins. With sig1 under an unknown key and sig2
    // under a known one, sig2 is chosen; a malformed entry met before that fails the whole
    // request.
    for (std::string_view entry : inputs) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) return std::unexpected(ErrParse());
      std::optional<SignatureParams> parsed = ParseSignatureParams(entry.substr(eq + 1));
      if (!parsed) return std::unexpected(ErrParse());
      auto it = keys_.find(parsed->key_id);
      if (it != keys_.end()) {
        // A view into the message's own header text, valid because msg outlives this call.
        label = entry.substr(0, eq);
        params = std::move(*parsed);
        key = &it->second;
        break;
      }
    }
    if (!key) return std::unexpected(Error::New("unknown key id"));

    std::optional<std::string_view> value;
    for (std::string_view entry : sigs) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) return std::unexpected(ErrParse());
      if (entry.substr(0, eq) == label) {
        value = TrimColons(entry.substr(eq + 1));
        break;
      }
    }
    if (!value || value->empty()) return std::unexpected(ErrParse());
    // An algorithm is compared only when both sides name one; an entry without "alg" is checked
    // with the key's own method.
    if (!key->alg.empty() && !params.alg.empty() && key->alg != params.alg) {
      return std::unexpected(Error::New("algorithm mismatch for key id"));
    }
    std::optional<std::string> signature = strings::Base64Decode(*value);
    if (!signature) return std::unexpected(ErrParse());

    // A signature over fewer components would fit other requests too.
    for (const std::string& want : settings_.required) {
      bool covered = false;
      for (const std::string& item : params.items) covered = covered || item == want;
      if (!covered) return std::unexpected(Error::Newf("required component {} not covered", want));
    }

    // The base is rebuilt from the message as received, so a covered component that changed on the
    // way yields another text and the signature no longer matches.
    Result<std::string> base = SignatureBase(msg, params);
    if (!base) return std::unexpected(base.error());
    if (!VerifyRsaPssSha512(key->key.get(), *base, *signature)) {
      return std::unexpected(Error::New("invalid signature"));
    }

    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(settings_.clock->Now().time_since_epoch())
            .count();
    // The second named by "expires" itself still passes.
    if (params.expires && now > *params.expires) {
      return std::unexpected(Error::New("signature expired"));
    }
    if (params.created) {
      // With max_age 900 and now at 10000, created 9100 gives age 900 and passes, 9099 is too old,
      // and 10901 gives age -901 and lies in the future.
      int64_t age = now - *params.created;
      if (age > settings_.max_age.count()) return std::unexpected(Error::New("signature too old"));
      if (-age > settings_.max_age.count()) {
        return std::unexpected(Error::New("signature created in the future"));
      }
    }
    return {};
  }

 private:
  VerifySettings settings_;
  VerifyKeys keys_;
};

}  // namespace

PublicKey AdoptKey(EVP_PKEY* key) { return PublicKey(key, EVP_PKEY_free); }

VerifyOption WithVerifyRsaPssSha512(std::string key_id, PublicKey key) {
  return [key_id = std::move(key_id), key = std::move(key)](VerifyKeys& keys) {
    // Registering the same key id again replaces the earlier key, so the last option in the list
    // wins.
    keys[key_id] = VerifyKey{std::string(kAlgRsaPssSha512), key};
  };
}

std::unique_ptr<Verifier> NewVerifier(VerifySettings settings,
                                      const std::vector<VerifyOption>& options) {
  VerifyKeys keys;
  for (const VerifyOption& option : options) option(keys);
  return std::make_unique<verifier>(std::move(settings), std::move(keys));
}

// A null key, a key that is not RSA, a failed setup and a wrong signature all give false.
bool VerifyRsaPssSha512(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed here and the padding
  // calls can only follow that one.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
    ERR_clear_error();
    return false;
  }
  bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
  // failure of a later, unrelated call.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tavix::httpsig
