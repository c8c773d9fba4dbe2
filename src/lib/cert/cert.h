// Small X.509 operations: RSA keys with self- or parent-signed certificates as
// PEM texts, reading certificates and keys back, fingerprints and host-name
// matching against a certificate's DNS name.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::cert {

using Certificate = std::shared_ptr<X509>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// An extra subject attribute: `type` is a short name ("CN", "serialNumber") or
// a dotted object identifier.
struct NameAttribute {
  std::string type;
  std::string value;
};

// The description of a certificate to create.
struct CertInformation {
  std::vector<std::string> Country;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> EmailAddress;  // written as e-mail alternative names
  std::vector<std::string> Province;
  std::vector<std::string> Locality;
  std::string CommonName;
  std::string CrtName;  // not used by CreateCRT
  std::string KeyName;  // not used by CreateCRT
  bool IsCA = false;
  std::vector<NameAttribute> Names;
};

struct CertAndKey {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "PRIVATE KEY" block with a PKCS#1 body
};

// Creates a 2048-bit RSA key and an X.509 v3 certificate for it, valid from now
// for 20 years, with a random 63-bit serial, key usage digital signature and
// certificate signing, extended key usage client then server authentication,
// signed with SHA-256. It is signed by the parent when both `parent` and
// `parent_key` are given, otherwise by the new key itself.
Result<CertAndKey> CreateCRT(const Certificate& parent, const PrivateKey& parent_key,
                             const CertInformation& info);

// The fixed description of the service-provider certificate.
CertInformation GetCertInformation();

// The first PEM block of `pem`, which must be a "CERTIFICATE".
Result<Certificate> ParseCert(std::string_view pem);
// A certificate from its DER bytes, which it must fill exactly.
Result<Certificate> ParseCertDer(std::string_view der);

// The first PEM block of `pem` as a private key: a PKCS#1 body under
// "PRIVATE KEY" (as CreateCRT writes it) or "RSA PRIVATE KEY", or PKCS#8.
Result<PrivateKey> ParsePrivateKey(std::string_view pem);

// SHA-1 of the certificate's DER form: 20 upper-case hex pairs joined by ":".
std::string GetFingerprint(const X509& cert);

// The DNS names among the certificate's subject alternative names, in order.
std::vector<std::string> GetDNSNames(const X509& cert);

// Whether `host` matches the certificate DNS name `name`. "*.rest" matches a
// host one or more whole labels below "rest" (never "rest" itself, and never a
// host whose last label merely ends with rest's first label); any other name
// matches only the identical host. Byte comparisons, no case folding.
bool IsDomainMatch(std::string_view host, std::string_view name);

}  // namespace tavix::cert
