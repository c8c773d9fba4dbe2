// Verification of enveloped XML signatures (xmlsec1 over OpenSSL) with a
// fixed set of algorithms and keys given by the caller: no keys manager, and
// KeyInfo in the signature is never read.
#pragma once

#include <libxml/tree.h>

#include <string_view>
#include <vector>

#include "lib/cert/cert.h"
#include "lib/errors/error.h"

namespace tavix::saml {

inline constexpr std::string_view kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view kExcC14nWithComments =
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
inline constexpr std::string_view kEnvelopedSignature =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaSha384 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
inline constexpr std::string_view kRsaSha512 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
inline constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view kSha384 = "http://www.w3.org/2001/04/xmldsig-more#sha384";
inline constexpr std::string_view kSha512 = "http://www.w3.org/2001/04/xmlenc#sha512";

// Initialises xmlsec1 and its OpenSSL engine once per process; later calls
// only answer the outcome of the first.
tavix::Status InitXmlSec();

// Verifies `signature`, a ds:Signature child of `signed_element`, as that
// element's enveloped signature: one Reference to "#" + `id` (which must be
// registered as the element's ID in its document), enveloped and exclusive
// canonicalisation transforms only, RSA with SHA-256/384/512 and digests of
// the same family. Each key is tried in turn; the signature holds when one of
// them verifies it.
tavix::Status VerifyEnvelopedSignature(const xmlNode* signed_element, std::string_view id,
                                       xmlNode* signature,
                                       const std::vector<cert::Certificate>& keys);

}  // namespace tavix::saml
