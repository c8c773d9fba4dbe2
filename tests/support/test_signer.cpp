/*
 * Signs requests with one RSA key per process and publishes the public half as a JWK.
 * SignedCurlHeaders builds a request and passes it to SignRequest, which derives the signature
 * base from the request's current contents and has SignBase sign it. A request must therefore be
 * complete before it is signed.
 */
#include "support/test_signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>
#include <memory>

#include "http/httpsig/message.h"
#include "lib/strings/base64.h"

namespace tavix::testing {
namespace {

// Unpadded base64url of the big-endian bytes, as a JWK wants them. The exponent 65537 is 01 00 01
// and gives "AQAB"; the bytes fb ff give "+/8=", which becomes "-_8".
std::string Base64Url(const BIGNUM* bn) {
  std::string bytes(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  std::string text = strings::Base64Encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

const httpsig::PublicKey& TestSigningKey() {
  static httpsig::PublicKey key = httpsig::AdoptKey(EVP_RSA_gen(2048));
  return key;
}

std::string SignBase(std::string_view base, int salt_len) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by `ctx`, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, TestSigningKey().get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len);
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(base.data());
  // Without a buffer this call only reports the largest signature size, 256 bytes for the 2048-bit
  // key; the next one signs and sets the real length.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, data, base.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                           base.size()),
            1);
  sig.resize(len);
  return strings::Base64Encode(sig);
}

nlohmann::json TestJwk(std::string kid) {
  // Null pointers make OpenSSL allocate the numbers, so they are freed below.
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(TestSigningKey().get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(TestSigningKey().get(), OSSL_PKEY_PARAM_RSA_E, &e);
  nlohmann::json jwk = {
      {"kty", "RSA"}, {"kid", kid}, {"alg", "PS512"}, {"n", Base64Url(n)}, {"e", Base64Url(e)}};
  BN_free(n);
  BN_free(e);
  return jwk;
}

void SignRequest(api::Request& req, const std::string& input, int salt_len) {
  std::string base = input;
  // Only the first "=" separates the label; later ones belong to the parameters. Without one, the
  // whole input serves as label and as signed text.
  size_t eq = input.find('=');
  std::string label = input.substr(0, eq);
  if (eq != std::string::npos) {
    if (auto p = httpsig::ParseSignatureParams(std::string_view(input).substr(eq + 1))) {
      base = httpsig::SignatureBase(httpsig::MessageFromRequest(req), *p).value_or(input);
    }
  }
  req.headers.Set("Signature-Input", input);
  // Colons enclose a byte sequence in a structured field: "sig1=:<base64>:".
  req.headers.Set("Signature", label + "=:" + SignBase(base, salt_len) + ":");
}

std::vector<std::string> SignedCurlHeaders(const std::string& method, const std::string& path,
                                           const std::string& query, const std::string& authority,
                                           const std::string& key_id) {
  api::Request req;
  req.method = method;
  req.path = path;
  req.query = query;
  // Set before signing, because the signature covers the authority. The curl call must send the
  // same method, path, query and host, or the signature will not match.
  req.headers.Add("Host", authority);
  SignRequest(req, "sig1=(\"@method\" \"@path\" \"@query\" \"@authority\");created=" +
                       std::to_string(std::time(nullptr)) + ";keyid=\"" + key_id +
                       "\";alg=\"rsa-pss-sha512\"");
  return {"-H", "Signature-Input: " + *req.headers.Last("Signature-Input"), "-H",
          "Signature: " + *req.headers.Last("Signature")};
}

}  // namespace tavix::testing
