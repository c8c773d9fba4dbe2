/*
 * Turns the text of a key set into a list of entries that can be searched by id. ParseJwkSet
 * checks size and shape first, then reads the keys in turn; for an RSA key it decodes the modulus
 * and exponent and has OpenSSL build a public key from them. One malformed key fails the whole
 * set, while a key of another type is kept without key material, which RsaPublicKey later reports
 * as an error.
 */
#include "http/httpsig/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "lib/strings/base64.h"

namespace tavix::httpsig {
namespace {

// Key sets are small; anything beyond this is not one.
constexpr size_t kMaxSetBytes = 1 << 20;
constexpr size_t kMaxKeys = 256;

// Maps the URL-safe alphabet to the standard one and restores the padding, so a 342-character
// modulus gets two '=' before decoding. Input that already holds '+', '/' or '=' is refused, since
// after the mapping it could no longer be told from URL-safe text.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string std_form(text);
  for (char& c : std_form) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  return strings::Base64Decode(std_form);
}

Result<PublicKey> RsaFromParts(const std::string& n, const std::string& e) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  // Both values are read as unsigned big-endian bytes. The builder refers to these numbers without
  // copying them, so they must live until OSSL_PARAM_BLD_to_param has run.
  Bn bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()),
                    nullptr),
          BN_free);
  Bn bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()),
                    nullptr),
          BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    // OpenSSL keeps errors in a per-thread queue; left there, these would surface in a later,
    // unrelated call.
    ERR_clear_error();
    return std::unexpected(Error::New("building RSA parameters failed"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error::New("RSA key rejected"));
  }
  // The raw pointer is handed over here, so this function does not free it.
  return AdoptKey(key);
}

}  // namespace

// The pointer leads into this set's own list, so it is valid only while the set lives.
const JwkEntry* JwkSet::Find(std::string_view key_id) const {
  for (const JwkEntry& k : keys_) {
    if (k.key_id == key_id) return &k;
  }
  return nullptr;
}

Result<std::shared_ptr<const JwkSet>> ParseJwkSet(std::string_view text) {
  if (text.size() > kMaxSetBytes) return std::unexpected(Error::New("key set too large"));
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
  // the document is used.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(Error::New("key set is not JSON"));
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return std::unexpected(Error::New("key set has no \"keys\" list"));
  }
  const nlohmann::json& list = doc["keys"];
  if (list.size() > kMaxKeys) return std::unexpected(Error::New("key set has too many keys"));
  std::vector<JwkEntry> keys;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& jwk = list[i];
    auto text_of = [&jwk](const char* name) -> std::optional<std::string> {
      auto it = jwk.find(name);
      if (it == jwk.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (!jwk.is_object()) return std::unexpected(Error::Newf("key {}: not an object", i));
    std::optional<std::string> kty = text_of("kty");
    if (!kty || kty->empty()) return std::unexpected(Error::Newf("key {}: no \"kty\"", i));
    // A missing or non-string "kid" becomes the empty id instead of an error.
    JwkEntry entry{text_of("kid").value_or(""), *kty, nullptr};
    if (*kty == "RSA") {
      std::optional<std::string> n_text = text_of("n"), e_text = text_of("e");
      std::optional<std::string> n = n_text ? Base64UrlDecode(*n_text) : std::nullopt;
      std::optional<std::string> e = e_text ? Base64UrlDecode(*e_text) : std::nullopt;
      if (!n || !e || n->empty() || e->empty()) {
        return std::unexpected(Error::Newf("key {}: bad RSA modulus or exponent", i));
      }
      Result<PublicKey> key = RsaFromParts(*n, *e);
      if (!key) return std::unexpected(Error::Wrapf(key.error(), "key {}", i));
      entry.rsa = std::move(*key);
    }
    keys.push_back(std::move(entry));
  }
  return std::make_shared<const JwkSet>(std::move(keys));
}

Result<PublicKey> RsaPublicKey(const JwkEntry& entry) {
  if (!entry.rsa) {
    return std::unexpected(Error::Wrap(Error::Newf("key type {} is not RSA", entry.key_type),
                                       "failed to convert key to RSA public key"));
  }
  return entry.rsa;
}

}  // namespace tavix::httpsig
