// XML Encryption: decrypts and encrypts "EncryptedData" and "EncryptedKey"
// elements of the SAML element tree with the algorithms registered by their
// URIs (AES-CBC, AES-GCM and triple DES for data; RSA-OAEP and RSA PKCS#1
// v1.5 for the transported key).
//
// Not for unauthenticated input as it stands: padding and key-transport
// failures have texts of their own, and PKCS#1 v1.5 decryption has no
// implicit rejection, so a peer that can submit cipher texts learns from the
// answers. A caller with outside input must map every failure to one error
// and leave rsa-1_5 out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/errors/error.h"
#include "lib/saml/element.h"

struct evp_pkey_st;
struct evp_md_st;
struct evp_cipher_st;
struct x509_st;

namespace tavix::saml::xmlenc {

inline constexpr std::string_view kXmlEncNs = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr std::string_view kXmlDsigNs = "http://www.w3.org/2000/09/xmldsig#";

// An RSA (or other) private key and an X.509 certificate, shared and
// read-only once made.
struct PrivateKey {
  std::shared_ptr<evp_pkey_st> pkey;
};
struct Certificate {
  std::shared_ptr<x509_st> x509;
};
// The key of an operation: raw key bytes, a private key or a certificate.
using Key = std::variant<std::string, PrivateKey, Certificate>;

// PEM readers for keys and certificates (tests and tools).
Result<PrivateKey> ParsePrivateKeyPem(std::string_view pem);
Result<Certificate> ParseCertificatePem(std::string_view pem);

// ---- errors ----

class AlgorithmNotImplemented : public ErrorNode {
 public:
  explicit AlgorithmNotImplemented(std::string uri) : uri_(std::move(uri)) {}
  std::string Text() const override { return "algorithm is not implemented: " + uri_; }
  const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
};

class CannotFindRequiredElement : public ErrorNode {
 public:
  explicit CannotFindRequiredElement(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return "cannot find required element: " + name_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class IncorrectKeyLength : public ErrorNode {
 public:
  explicit IncorrectKeyLength(size_t length) : length_(length) {}
  std::string Text() const override;
  size_t length() const { return length_; }

 private:
  size_t length_;
};

class IncorrectKeyType : public ErrorNode {
 public:
  explicit IncorrectKeyType(std::string kind) : kind_(std::move(kind)) {}
  std::string Text() const override { return "expected key to be " + kind_; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The kinds that IncorrectKeyType names.
inline constexpr std::string_view kByteString = "byte string";
inline constexpr std::string_view kX509Certificate = "x.509 certificate";
inline constexpr std::string_view kRsaPrivateKey = "RSA private key";
inline constexpr std::string_view kRsaPublicKey = "RSA public key";
inline constexpr std::string_view kX509WithRsaKey = "x.509 certificate with an RSA public key";

// ---- contracts ----

class DigestMethod {
 public:
  virtual ~DigestMethod() = default;
  virtual std::string Algorithm() const = 0;
  // The hash from which hash states are made.
  virtual const evp_md_st* Hash() const = 0;
};

class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual std::string Algorithm() const = 0;
  virtual Result<std::string> Decrypt(const Key& key, const Element& element) const = 0;
};

class BlockCipher : public Decrypter {
 public:
  // An "xenc:EncryptedData" element; `nonce` is used by AES-GCM only
  // (nothing: a fresh random one).
  virtual Result<Element> Encrypt(const Key& key, std::string_view plain,
                                  std::optional<std::string> nonce = std::nullopt) const = 0;
  virtual size_t KeySize() const = 0;
};

// ---- algorithms ----

// What the data ciphers share: the key size, the URI and the OpenSSL
// cipher they are built on.
class SymmetricCipher : public BlockCipher {
 public:
  SymmetricCipher(size_t key_size, std::string algorithm, const evp_cipher_st* (*cipher)())
      : key_size_(key_size), algorithm_(std::move(algorithm)), cipher_(cipher) {}
  std::string Algorithm() const override { return algorithm_; }
  size_t KeySize() const override { return key_size_; }

 protected:
  size_t key_size_;
  std::string algorithm_;
  const evp_cipher_st* (*cipher_)();
};

// AES or triple DES in CBC mode.
class CBC final : public SymmetricCipher {
 public:
  using SymmetricCipher::SymmetricCipher;
  Result<std::string> Decrypt(const Key& key, const Element& element) const override;
  Result<Element> Encrypt(const Key& key, std::string_view plain,
                          std::optional<std::string> nonce = std::nullopt) const override;
};

// AES in GCM mode: 12-byte nonce, 16-byte tag, no additional data.
class GCM final : public SymmetricCipher {
 public:
  using SymmetricCipher::SymmetricCipher;
  Result<std::string> Decrypt(const Key& key, const Element& element) const override;
  Result<Element> Encrypt(const Key& key, std::string_view plain,
                          std::optional<std::string> nonce = std::nullopt) const override;
};

// RSA key transport: the data is encrypted by `BlockCipher` under a random
// key, which is encrypted for the certificate's RSA key.
class RSA final : public Decrypter {
 public:
  using KeyEncrypter = std::function<Result<std::string>(evp_pkey_st* pub, std::string_view key)>;
  using KeyDecrypter = std::function<Result<std::string>(evp_pkey_st* priv, std::string_view data,
                                                         const evp_md_st* digest)>;

  RSA(std::shared_ptr<const BlockCipher> data_cipher, std::shared_ptr<const DigestMethod> digest,
      std::string algorithm, KeyEncrypter encrypter, KeyDecrypter decrypter);
  std::string Algorithm() const override { return algorithm_; }
  // Decrypts an "EncryptedKey" element: the transported key.
  Result<std::string> Decrypt(const Key& key, const Element& element) const override;
  // `key` must be a certificate with an RSA public key.
  Result<Element> Encrypt(const Key& key, std::string_view plain,
                          std::optional<std::string> nonce = std::nullopt) const;

 private:
  std::shared_ptr<const BlockCipher> data_cipher_;
  std::shared_ptr<const DigestMethod> digest_;
  std::string algorithm_;
  KeyEncrypter encrypter_;
  KeyDecrypter decrypter_;
};

// RSA-OAEP; OAEP and MGF1 use `digest` (SHA-256 when not given), with an
// empty label. The data cipher is AES-256-CBC unless another is given.
std::shared_ptr<const RSA> OAEP(std::shared_ptr<const DigestMethod> digest = nullptr,
                                std::shared_ptr<const BlockCipher> data_cipher = nullptr);
// RSA PKCS#1 v1.5; the data cipher as for OAEP.
std::shared_ptr<const RSA> PKCS1v15(std::shared_ptr<const BlockCipher> data_cipher = nullptr);

// ---- registries ----

// Adds under its Algorithm(); the tables are filled at start with the
// registered algorithms and meant to be read-only afterwards.
void RegisterDecrypter(std::shared_ptr<const Decrypter> d);
void RegisterDigestMethod(std::shared_ptr<const DigestMethod> m);
// Null when nothing is registered under the URI.
std::shared_ptr<const Decrypter> FindDecrypter(std::string_view uri);
std::shared_ptr<const DigestMethod> FindDigestMethod(std::string_view uri);
// The registered block ciphers by URI (null for a key-transport URI).
std::shared_ptr<const BlockCipher> FindBlockCipher(std::string_view uri);

// Decrypts an "EncryptedData" or "EncryptedKey" element with the algorithm
// its "EncryptionMethod" names.
Result<std::string> Decrypt(const Key& key, const Element& element);

}  // namespace tavix::saml::xmlenc
