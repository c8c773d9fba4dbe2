// The certificates an identity provider's metadata trusts for signatures.
#pragma once

#include <vector>

#include "lib/cert/cert.h"
#include "lib/errors/error.h"
#include "lib/saml/metadata.h"

namespace tavix::idp::saml {

// Every certificate of the descriptor's key descriptors whose use is
// "signing" or not stated (the metadata schema reads an absent use as both),
// in document order. An empty certificate text fails with
// "CODE_DIRECTORY_IDP_SAML_INVALID_CERT" and "metadata certificate(<j>) must
// not be empty", j counting within its key descriptor from 0; text that is not
// base64 (line breaks are skipped, white space around it is ignored) or not a
// DER certificate fails with the same code around the decoder's error.
Result<std::vector<cert::Certificate>> ReadSigningCertificates(
    const ::tavix::saml::IDPSSODescriptor& descriptor);

}  // namespace tavix::idp::saml
