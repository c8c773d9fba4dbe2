#include "idp/saml/signing_certificates.h"

#include "idp/saml/codes.h"
#include "lib/errors/errs.h"
#include "lib/strings/base64.h"
#include "lib/utils/text.h"

namespace tavix::idp::saml {

Result<std::vector<cert::Certificate>> ReadSigningCertificates(
    const ::tavix::saml::IDPSSODescriptor& descriptor) {
  std::vector<cert::Certificate> out;
  for (const auto& key : descriptor.KeyDescriptors) {
    if (key.Use != "signing" && !key.Use.empty()) continue;
    const auto& certs = key.KeyInfo.X509Data.X509Certificates;
    for (size_t j = 0; j < certs.size(); ++j) {
      if (certs[j].Data.empty()) {
        return Fail(errs::NewErrorByMsg(
            kCodeInvalidCert, fmt::format("metadata certificate({}) must not be empty", j)));
      }
      auto der = strings::Base64DecodeSkippingLineBreaks(utils::TrimSpace(certs[j].Data));
      if (!der) {
        return Fail(errs::NewError(kCodeInvalidCert, Error::New("illegal base64 data")));
      }
      auto parsed = cert::ParseCertDer(*der);
      if (!parsed) return Fail(errs::NewError(kCodeInvalidCert, parsed.error()));
      out.push_back(std::move(*parsed));
    }
  }
  return out;
}

}  // namespace tavix::idp::saml
