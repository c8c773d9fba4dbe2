/*
 * Parses a certificate and key from PEM, checks that they belong together, then encodes each as
 * DER. The first step that fails ends the work with OpenSSL's reason, when it has one.
 */
#include "lib/ldap/identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tavix::ldap {
namespace {

// Reports the oldest queued error and drops the rest, so a later failure on this thread does not
// pick up leftovers.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(what);
  char buf[256] = {0};
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::Newf("{}: {}", what, buf);
}

// The BIO reads the caller's bytes in place, so the text must outlive it.
std::unique_ptr<BIO, decltype(&BIO_free)> MemBio(std::string_view text) {
  return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free};
}

}  // namespace

Result<ClientIdentity> ClientIdentityFromPem(std::string_view cert_pem, std::string_view key_pem) {
  auto cert_bio = MemBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return Fail(OpenSslError("certificate is not PEM"));
  auto key_bio = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Fail(OpenSslError("private key is not PEM"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Fail(OpenSslError("private key does not match certificate"));
  }
  ClientIdentity out;
  // Null makes i2d_X509 allocate the buffer; a non-null pointer would be written through and
  // advanced.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail(OpenSslError("certificate does not encode"));
  out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // Without this reset i2d_PrivateKey would write into the freed buffer.
  der = nullptr;
  len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return Fail(OpenSslError("private key does not encode"));
  out.key_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // Wipes the temporary copy of the key before its memory can be reused.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace tavix::ldap
