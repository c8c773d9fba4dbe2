// The service provider's authentication request and its address for the
// SAML 2.0 HTTP-Redirect binding (unsigned).
#pragma once

#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"

namespace tavix::saml {

inline constexpr std::string_view kNameIDFormatEmail =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
inline constexpr std::string_view kBindingHTTPPost =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

struct AuthnRequest {
  std::string ID;                           // "_" and a random UUID
  clock::WallTime IssueInstant;             // written in UTC to the second
  std::string Destination;                  // the identity provider's sign-on address
  std::string AssertionConsumerServiceURL;  // where the Response is posted
  std::string Issuer;                       // the service provider's entity id
  std::string NameIDFormat;

  // The samlp:AuthnRequest element, with the "samlp" and "saml" prefixes
  // declared on it.
  std::string XML() const;
};

// A request for the sign-on address with a new ID and this moment's instant;
// fails when no random id can be made.
Result<AuthnRequest> NewAuthnRequest(const clock::Clock& clock, std::string destination,
                                     std::string acs_url, std::string issuer,
                                     std::string name_id_format);

// The redirect address: the destination with its own query kept, plus
// "SAMLRequest" (the XML compressed with raw DEFLATE, then standard base64)
// and, when not empty, "RelayState"; the whole query re-encoded with the
// keys in sorted order.
Result<std::string> RedirectURL(const AuthnRequest& request, std::string_view relay_state);

}  // namespace tavix::saml
