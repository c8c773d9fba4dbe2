#include "idp/saml/signing_certificates.h"

#include <map>
#include <mutex>

#include "idp/saml/codes.h"
#include "lib/errors/errs.h"
#include "lib/strings/base64.h"
#include "lib/utils/text.h"

namespace tavix::idp::saml {
namespace {

// Parsed certificates by their DER bytes. Reading one costs far more than a
// signature check, and sign-ons present the same few over and over; a
// certificate is never changed once parsed, so one object serves every call.
class CertificateCache {
 public:
  Result<cert::Certificate> Parse(const std::string& der) {
    {
      std::lock_guard lock(mu_);
      if (auto it = parsed_.find(der); it != parsed_.end()) return it->second;
    }
    auto parsed = cert::ParseCertDer(der);
    if (!parsed) return Fail(parsed.error());
    std::lock_guard lock(mu_);
    if (parsed_.size() >= kMaxEntries) parsed_.clear();
    parsed_.emplace(der, *parsed);
    return *parsed;
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  std::mutex mu_;
  std::map<std::string, cert::Certificate> parsed_;  // guarded by mu_
};

CertificateCache& Cache() {
  static CertificateCache* cache = new CertificateCache();
  return *cache;
}

}  // namespace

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
      auto parsed = Cache().Parse(*der);
      if (!parsed) return Fail(errs::NewError(kCodeInvalidCert, parsed.error()));
      out.push_back(std::move(*parsed));
    }
  }
  return out;
}

}  // namespace tavix::idp::saml
