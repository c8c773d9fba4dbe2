// A TLS client identity for libldap: a PEM certificate and private key pair
// checked with OpenSSL and turned into the DER forms libldap takes.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::ldap {

struct ClientIdentity {
  std::string cert_der;
  std::string key_der;
};

// Fails when either text is not a PEM certificate or private key, or when the
// key does not belong to the certificate.
Result<ClientIdentity> ClientIdentityFromPem(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tavix::ldap
