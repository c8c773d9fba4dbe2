/*
 * Wraps a random data key with RSA and combines it with a block cipher that encrypts the payload.
 * Encrypt needs a certificate and returns the block cipher's element with the wrapped key placed
 * inside its KeyInfo. Decrypt needs the private key, works on the EncryptedKey element alone and
 * returns the data key, which the block cipher then uses. OAEP and PKCS1v15 build the same class
 * and differ in the two padding functions, the algorithm URI and whether a digest is written.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/saml/xmlenc/detail.h"
#include "lib/saml/xmlenc/xmlenc.h"
#include "lib/strings/base64.h"

namespace tavix::saml::xmlenc {
namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

constexpr std::string_view kOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p";
constexpr std::string_view kPkcs1Uri = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kAes256CbcUri = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";

// Accepts a null key, so callers can pass the result of a lookup without testing it first.
bool IsRsa(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_base_id(k) == EVP_PKEY_RSA; }

// Runs an RSA encryption or decryption with the padding set up by `setup`.
template <typename Init, typename Op, typename Setup>
Result<std::string> RunPkey(EVP_PKEY* key, std::string_view in, Init init, Op op, Setup setup,
                            std::string_view failure) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || init(ctx.get()) != 1 || !setup(ctx.get())) {
    return Fail(detail::OpenSslError(failure));
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  // The first call, with a null output, only asks for the largest possible size. The second does
  // the work and sets the length to the bytes really produced.
  size_t len = 0;
  if (op(ctx.get(), nullptr, &len, src, in.size()) != 1) return Fail(detail::OpenSslError(failure));
  std::string out(len, '\0');
  if (op(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, src, in.size()) != 1) {
    // Empties the OpenSSL error queue and discards its text. The caller gets the fixed message,
    // whatever the reason was that OpenSSL recorded.
    detail::OpenSslError("");
    return Fail(std::string(failure));
  }
  // Unpadded plaintext is shorter than the modulus: a 32-byte key under a 2048-bit RSA key comes
  // out of a buffer of up to 256 bytes.
  out.resize(len);
  return out;
}

// One digest serves both the OAEP label hash and the MGF1 mask, so unwrapping works only with the
// digest used for wrapping.
auto OaepSetup(const EVP_MD* md) {
  return [md](EVP_PKEY_CTX* c) {
    return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(c, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1;
  };
}

auto Pkcs1Setup() {
  return [](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1; };
}

constexpr std::string_view kEncryptFailure = "crypto/rsa: encryption error";
constexpr std::string_view kDecryptFailure = "crypto/rsa: decryption error";

// The certificate of "KeyInfo/X509Data/X509Certificate" must hold the
// private key's public half.
tavix::Status CheckCertificate(const Element& cert_element, EVP_PKEY* priv) {
  auto der = strings::Base64DecodeSkippingLineBreaks(detail::LeadingText(cert_element));
  if (!der || der->empty()) return Fail("invalid certificate");
  // d2i_X509 advances the pointer it is given, so it gets a separate variable and the buffer
  // itself stays untouched.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) return Fail(detail::OpenSslError("x509: malformed certificate"));
  // Borrowed from the certificate, so it must not be freed and is valid only while the certificate
  // lives.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!IsRsa(pub)) return Fail(detail::KeyTypeError(kRsaPublicKey));
  if (EVP_PKEY_eq(pub, priv) != 1) {
    // Clears what the comparison may have left in OpenSSL's queue, so that it does not surface in
    // a later error.
    detail::OpenSslError("");
    return Fail("certificate does not match provided key");
  }
  return Ok();
}

// A caller that names no data cipher gets AES-256 in CBC mode with a 32-byte key.
std::shared_ptr<const BlockCipher> OrAes256Cbc(std::shared_ptr<const BlockCipher> data) {
  if (data) return data;
  return std::make_shared<CBC>(32, std::string(kAes256CbcUri), EVP_aes_256_cbc);
}

}  // namespace

RSA::RSA(std::shared_ptr<const BlockCipher> data_cipher, std::shared_ptr<const DigestMethod> digest,
         std::string algorithm, KeyEncrypter encrypter, KeyDecrypter decrypter)
    : data_cipher_(std::move(data_cipher)),
      digest_(std::move(digest)),
      algorithm_(std::move(algorithm)),
      encrypter_(std::move(encrypter)),
      decrypter_(std::move(decrypter)) {}

// The element is the EncryptedKey, not the EncryptedData around it. DataKey reaches this method
// through the general Decrypt and checks the length of the returned bytes.
Result<std::string> RSA::Decrypt(const Key& key, const Element& element) const {
  const auto* priv = std::get_if<PrivateKey>(&key);
  if (priv == nullptr || !IsRsa(priv->pkey.get()))
    return Fail(detail::KeyTypeError(kRsaPrivateKey));
  // The certificate is optional. When present it is compared before any decryption, so a wrong key
  // is reported as a mismatch and not as a decryption error.
  if (const Element* cert = detail::FindPath(element, "KeyInfo/X509Data/X509Certificate")) {
    if (auto s = CheckCertificate(*cert, priv->pkey.get()); !s) return Fail(s.error());
  }
  auto text = detail::CipherValue(element);
  if (!text) return Fail(text.error());
  // SHA-1 is the digest OAEP assumes when the element names none. A named digest must be
  // registered, even for PKCS#1 v1.5, whose decrypter ignores it.
  const EVP_MD* md = EVP_sha1();
  if (const Element* dm = detail::FindPath(element, "EncryptionMethod/DigestMethod")) {
    const std::string* uri = dm->Get("Algorithm");
    const std::string algorithm = uri != nullptr ? *uri : "";
    auto m = FindDigestMethod(algorithm);
    if (!m) return Fail(Error(std::make_shared<AlgorithmNotImplemented>(algorithm)));
    md = m->Hash();
  }
  return decrypter_(priv->pkey.get(), *text, md);
}

// Takes a whole certificate and not just a public key, because the certificate is embedded in the
// output, where Decrypt compares it with the private key.
Result<Element> RSA::Encrypt(const Key& key, std::string_view plain,
                             std::optional<std::string> nonce) const {
  const auto* cert = std::get_if<Certificate>(&key);
  if (cert == nullptr || !cert->x509) return Fail(detail::KeyTypeError(kX509Certificate));
  EVP_PKEY* pub = X509_get0_pubkey(cert->x509.get());
  if (!IsRsa(pub)) return Fail(detail::KeyTypeError(kX509WithRsaKey));

  // A new data key is drawn for every call, in the size the data cipher asks for.
  auto data_key = detail::RandomBytes(data_cipher_->KeySize());
  if (!data_key) return Fail(data_key.error());
  auto id = detail::NewId();
  if (!id) return Fail(id.error());

  Element encrypted_key("xenc:EncryptedKey");
  encrypted_key.Set("Id", *id).Set("xmlns:xenc", std::string(kXmlEncNs));
  Element method("xenc:EncryptionMethod");
  method.Set("Algorithm", algorithm_).Set("xmlns:xenc", std::string(kXmlEncNs));
  // Written so that the reader picks the digest used here instead of its SHA-1 default. PKCS1v15
  // has no digest and leaves the element out.
  if (digest_) {
    Element dm("ds:DigestMethod");
    dm.Set("Algorithm", digest_->Algorithm()).Set("xmlns:ds", std::string(kXmlDsigNs));
    method.AddChild(std::move(dm));
  }
  encrypted_key.AddChild(std::move(method));

  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the copy and the
  // OPENSSL_free below.
  const int der_len = i2d_X509(cert->x509.get(), &der);
  if (der_len <= 0) return Fail(detail::OpenSslError("x509: cannot encode certificate"));
  const std::string der_bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  Element x509_data("ds:X509Data");
  x509_data.AddChild(detail::TextChild("ds:X509Certificate", strings::Base64Encode(der_bytes)));
  Element inner_info("ds:KeyInfo");
  inner_info.AddChild(std::move(x509_data));
  encrypted_key.AddChild(std::move(inner_info));

  auto wrapped = encrypter_(pub, *data_key);
  if (!wrapped) return Fail(wrapped.error());
  Element cipher = detail::Declared("xenc:CipherData", "xenc", kXmlEncNs);
  cipher.AddChild(detail::TextChild("xenc:CipherValue", strings::Base64Encode(*wrapped)));
  encrypted_key.AddChild(std::move(cipher));

  Element key_info = detail::Declared("ds:KeyInfo", "ds", kXmlDsigNs);
  key_info.AddChild(std::move(encrypted_key));

  // The data cipher receives the plain data key; only the wrapped copy goes into the element. The
  // nonce is passed on, and CBC ignores it.
  auto data = data_cipher_->Encrypt(*data_key, plain, std::move(nonce));
  if (!data) return Fail(data.error());
  Node info_node;
  info_node.kind = Node::Kind::kElement;
  info_node.element = std::make_shared<Element>(std::move(key_info));
  // KeyInfo belongs between EncryptionMethod and CipherData, so it is inserted in front of the
  // latter. Without a CipherData child it would be appended at the end.
  auto at = data->children.begin();
  while (at != data->children.end() &&
         !(at->kind == Node::Kind::kElement && at->element->tag == "CipherData")) {
    ++at;
  }
  data->children.insert(at, std::move(info_node));
  return data;
}

std::shared_ptr<const RSA> OAEP(std::shared_ptr<const DigestMethod> digest,
                                std::shared_ptr<const BlockCipher> data_cipher) {
  if (!digest) digest = detail::NewDigestMethod(std::string(detail::kSha256), EVP_sha256);
  // Read before the digest is moved into the RSA object. The lambda keeps only this pointer and
  // not the digest object.
  const EVP_MD* encrypt_md = digest->Hash();
  auto data = OrAes256Cbc(std::move(data_cipher));
  return std::make_shared<RSA>(
      std::move(data), std::move(digest), std::string(kOaepUri),
      [encrypt_md](EVP_PKEY* pub, std::string_view key) {
        return RunPkey(pub, key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, OaepSetup(encrypt_md),
                       kEncryptFailure);
      },
      [](EVP_PKEY* priv, std::string_view data, const EVP_MD* md) {
        return RunPkey(priv, data, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, OaepSetup(md),
                       kDecryptFailure);
      });
}

// The null digest keeps DigestMethod out of the output, as this padding uses no hash.
std::shared_ptr<const RSA> PKCS1v15(std::shared_ptr<const BlockCipher> data_cipher) {
  auto data = OrAes256Cbc(std::move(data_cipher));
  return std::make_shared<RSA>(
      std::move(data), nullptr, std::string(kPkcs1Uri),
      [](EVP_PKEY* pub, std::string_view key) {
        return RunPkey(pub, key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, Pkcs1Setup(),
                       kEncryptFailure);
      },
      [](EVP_PKEY* priv, std::string_view data, const EVP_MD*) {
        return RunPkey(priv, data, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, Pkcs1Setup(),
                       kDecryptFailure);
      });
}

}  // namespace tavix::saml::xmlenc
