// SAML responses for tests of the service provider's checks: documents built
// from a few knobs, signed by the xmlsec1 command with openssl-made keys
// ("idp" is the identity provider's, "attacker" another one), and the
// identity provider's metadata.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tavix::testing {

inline constexpr char kSamlIdpIssuer[] = "https://idp.example.test/metadata";
inline constexpr char kSamlIdpSso[] = "https://idp.example.test/sso";
inline constexpr char kSamlAcs[] = "https://console.example.test/api/idp/sso/saml";
inline constexpr char kSamlSpEntity[] = "https://console.example.test/saml/default";
inline constexpr char kSamlBearer[] = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
inline constexpr char kSamlSuccess[] = "urn:oasis:names:tc:SAML:2.0:status:Success";

struct SamlSignatureSpec {
  std::string c14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
  std::string method = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  std::string digest = "http://www.w3.org/2001/04/xmlenc#sha256";
  std::vector<std::string> transforms = {"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                                         "http://www.w3.org/2001/10/xml-exc-c14n#"};
  std::string key_info;  // XML placed after SignatureValue; empty for none
};

struct SamlAttribute {
  std::string name;
  std::vector<std::string> values;
  std::string friendly_name;
};

// Times are RFC 3339 texts; the defaults suit a clock at 2024-01-02T03:04:05Z.
struct SamlAssertionSpec {
  std::string id = "_assertion1";
  std::string issuer = kSamlIdpIssuer;
  std::string name_id = "john.smith@example.com";  // raw XML content
  std::string method = kSamlBearer;
  std::string recipient = kSamlAcs;
  std::optional<std::string> bearer_not_on_or_after = "2024-01-02T03:09:05Z";
  bool conditions = true;
  std::string not_before = "2024-01-02T03:00:00Z";
  std::string not_on_or_after = "2024-01-02T04:00:00Z";
  std::optional<std::string> audience = kSamlSpEntity;  // none: no AudienceRestriction
  std::vector<SamlAttribute> attributes;
  std::optional<SamlSignatureSpec> signature = SamlSignatureSpec{};
};

struct SamlResponseSpec {
  std::string id = "_response1";
  std::string destination = kSamlAcs;
  std::string issuer = kSamlIdpIssuer;
  std::string status = kSamlSuccess;
  std::optional<SamlSignatureSpec> signature;
  std::vector<SamlAssertionSpec> assertions = {SamlAssertionSpec{}};
};

// The unsigned documents (signature templates where signatures are due).
std::string SamlAssertionXml(const SamlAssertionSpec& spec);
std::string SamlResponseXml(const SamlResponseSpec& spec);

class SamlSigner {
 public:
  // Makes the keys in a throw-away folder; fails the test when openssl does.
  SamlSigner();
  // Keeps the keys in `keys_dir`, made there the first time, so that
  // separate runs of a program sign with the keys of one metadata document.
  explicit SamlSigner(std::filesystem::path keys_dir);

  // The base64 of the DER certificate of "idp" or "attacker".
  std::string CertBase64(const std::string& key) const;
  std::string CertPem(const std::string& key) const;
  std::string KeyPem(const std::string& key) const;
  // Metadata of the identity provider with one key descriptor holding the
  // certificate; `use` empty leaves the attribute out.
  std::string Metadata(const std::string& use = "signing", const std::string& key = "idp") const;

  // Signs the template of the signature inside the element with this ID; an
  // HMAC method is signed with a fixed secret. Fails the test on an error.
  std::string SignElement(const std::string& xml, const std::string& id,
                          const std::string& key = "idp") const;
  // The response built and signed: every signed assertion, then the
  // response itself.
  std::string Sign(const SamlResponseSpec& spec, const std::string& key = "idp") const;

 private:
  void MakeKeys() const;
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  std::optional<TempDir> own_;  // the folder this signer made, if it made one
  std::filesystem::path dir_;
};

// The time `offset` from now as the documents write it.
std::string SamlTimeFromNow(std::chrono::seconds offset);

// The base64 of a document, as a browser posts it.
std::string SamlPosted(const std::string& xml);

}  // namespace tavix::testing
