/*
 * Builds SAML responses as text and has the xmlsec1 command sign them with keys made by openssl.
 * The XML builders leave an empty signature template wherever a spec asks for a signature, and
 * SamlSigner then fills those templates one at a time, each pass taking the whole document and
 * returning a new one. Keys, certificates and the temporary input and output files share the
 * signer's folder. Commands that fail are reported as test failures through EXPECT, so the code
 * after them still runs.
 */
#include "support/saml_documents.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <utility>

#include "lib/strings/base64.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

// Used both to write the signature elements and in the XPath that finds them again, so the two
// cannot drift apart.
constexpr char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// Leaves DigestValue and SignatureValue empty for xmlsec1 to fill in. The reference points at the
// enclosing element by its ID: for "_assertion1" the URI is "#_assertion1".
std::string SignatureTemplate(const SamlSignatureSpec& s, const std::string& id) {
  std::string t = "<ds:Signature xmlns:ds=\"" + std::string(kDsig) +
                  "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + s.c14n +
                  "\"/><ds:SignatureMethod Algorithm=\"" + s.method + "\"/><ds:Reference URI=\"#" +
                  id + "\"><ds:Transforms>";
  for (const std::string& transform : s.transforms) {
    t += "<ds:Transform Algorithm=\"" + transform + "\"/>";
  }
  t += "</ds:Transforms><ds:DigestMethod Algorithm=\"" + s.digest +
       "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>" + s.key_info +
       "</ds:Signature>";
  return t;
}

// Numbers the temporary files across all signers in the process, so that two signers on one
// folder, or two threads, do not get the same names.
std::atomic<int> next_file{0};

}  // namespace

// Values go into the XML as they are, without escaping, so a caller can put markup into a field
// but must escape a literal "&" or "<" itself.
std::string SamlAssertionXml(const SamlAssertionSpec& a) {
  std::string x = "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
                  a.id + "\" Version=\"2.0\" IssueInstant=\"2024-01-02T03:04:00Z\"><saml:Issuer>" +
                  a.issuer + "</saml:Issuer>";
  // The SAML schema wants the signature directly after the Issuer, so its place in this sequence
  // matters.
  if (a.signature) x += SignatureTemplate(*a.signature, a.id);
  x += "<saml:Subject><saml:NameID Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:"
       "emailAddress\">" +
       a.name_id + "</saml:NameID><saml:SubjectConfirmation Method=\"" + a.method +
       "\"><saml:SubjectConfirmationData Recipient=\"" + a.recipient + "\"";
  if (a.bearer_not_on_or_after) x += " NotOnOrAfter=\"" + *a.bearer_not_on_or_after + "\"";
  x += "/></saml:SubjectConfirmation></saml:Subject>";
  if (a.conditions) {
    x += "<saml:Conditions NotBefore=\"" + a.not_before + "\" NotOnOrAfter=\"" + a.not_on_or_after +
         "\">";
    if (a.audience) {
      x += "<saml:AudienceRestriction><saml:Audience>" + *a.audience +
           "</saml:Audience></saml:AudienceRestriction>";
    }
    x += "</saml:Conditions>";
  }
  x += "<saml:AuthnStatement AuthnInstant=\"2024-01-02T03:04:00Z\"><saml:AuthnContext>"
       "<saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password"
       "</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>";
  // The schema does not allow an AttributeStatement without attributes, so an empty list leaves
  // out the whole element.
  if (!a.attributes.empty()) {
    x += "<saml:AttributeStatement>";
    for (const SamlAttribute& attr : a.attributes) {
      x += "<saml:Attribute Name=\"" + attr.name + "\"";
      if (!attr.friendly_name.empty()) x += " FriendlyName=\"" + attr.friendly_name + "\"";
      x += ">";
      for (const std::string& v : attr.values) {
        x += "<saml:AttributeValue>" + v + "</saml:AttributeValue>";
      }
      x += "</saml:Attribute>";
    }
    x += "</saml:AttributeStatement>";
  }
  return x + "</saml:Assertion>";
}

std::string SamlResponseXml(const SamlResponseSpec& r) {
  std::string x =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
      r.id + "\" Version=\"2.0\" IssueInstant=\"2024-01-02T03:04:00Z\" Destination=\"" +
      r.destination + "\"><saml:Issuer>" + r.issuer + "</saml:Issuer>";
  // As in the assertion, the signature has to follow the Issuer and come before the Status.
  if (r.signature) x += SignatureTemplate(*r.signature, r.id);
  x += "<samlp:Status><samlp:StatusCode Value=\"" + r.status + "\"/></samlp:Status>";
  for (const SamlAssertionSpec& a : r.assertions) x += SamlAssertionXml(a);
  return x + "</samlp:Response>";
}

// own_ is declared before dir_ and so is initialized first, which lets dir_ take its path from it.
// Swapping the two members would read an optional that is not yet built.
SamlSigner::SamlSigner() : own_(std::in_place, "saml-signer"), dir_(own_->path()) { MakeKeys(); }

SamlSigner::SamlSigner(std::filesystem::path keys_dir) : dir_(std::move(keys_dir)) {
  std::filesystem::create_directories(dir_);
  MakeKeys();
}

void SamlSigner::MakeKeys() const {
  for (const char* name : {"idp", "attacker"}) {
    // The .der file is the last of the three to be made, so finding it means the key and the PEM
    // certificate were made before it. Keys in a kept folder are therefore reused, and metadata
    // handed out earlier still matches them.
    if (std::filesystem::exists(File(std::string(name) + ".der"))) continue;
    auto r =
        RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    std::string("/CN=") + name, "-days", "3650", "-keyout",
                    File(std::string(name) + ".key"), "-out", File(std::string(name) + ".crt")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto der = RunCommand({"openssl", "x509", "-in", File(std::string(name) + ".crt"), "-outform",
                           "DER", "-out", File(std::string(name) + ".der")});
    EXPECT_EQ(der.exit_code, 0) << der.output;
  }
  // Written every time, but with the same content, so HMAC signatures also agree between runs on
  // one folder.
  WriteFile(File("hmac.bin"), "a shared secret of the test");
}

std::string SamlSigner::CertBase64(const std::string& key) const {
  return strings::Base64Encode(ReadFile(File(key + ".der")));
}
std::string SamlSigner::CertPem(const std::string& key) const {
  return ReadFile(File(key + ".crt"));
}
std::string SamlSigner::KeyPem(const std::string& key) const {
  return ReadFile(File(key + ".key"));
}

std::string SamlSigner::Metadata(const std::string& use, const std::string& key) const {
  std::string descriptor = "<md:KeyDescriptor";
  // Metadata without this attribute offers the key for both signing and encryption.
  if (!use.empty()) descriptor += " use=\"" + use + "\"";
  descriptor += "><ds:KeyInfo xmlns:ds=\"" + std::string(kDsig) +
                "\"><ds:X509Data><ds:X509Certificate>" + CertBase64(key) +
                "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
  return "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"" +
         std::string(kSamlIdpIssuer) +
         "\"><md:IDPSSODescriptor "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">" +
         descriptor +
         "<md:SingleSignOnService "
         "Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" Location=\"" +
         std::string(kSamlIdpSso) + "\"/></md:IDPSSODescriptor></md:EntityDescriptor>";
}

// Writes the document to a file, lets xmlsec1 fill one template and returns the result. The
// element with this ID must already have a Signature as a direct child, or the command finds
// nothing to sign.
std::string SamlSigner::SignElement(const std::string& xml, const std::string& id,
                                    const std::string& key) const {
  const std::string n = std::to_string(next_file++);
  const std::string in = File("in-" + n + ".xml"), out = File("out-" + n + ".xml");
  WriteFile(in, xml);
  // The --id-attr options tell xmlsec1 that ID is an identifier on these two elements; with no DTD
  // it could not resolve a reference like "#_response1" otherwise. The XPath takes only the
  // Signature directly under the named element, so signing a response does not pick the signature
  // of an assertion inside it.
  std::vector<std::string> argv = {
      "xmlsec1",
      "--sign",
      "--privkey-pem",
      File(key + ".key") + "," + File(key + ".crt"),
      "--hmackey",
      File("hmac.bin"),
      "--id-attr:ID",
      "urn:oasis:names:tc:SAML:2.0:protocol:Response",
      "--id-attr:ID",
      "urn:oasis:names:tc:SAML:2.0:assertion:Assertion",
      "--node-xpath",
      "//*[@ID='" + id + "']/*[local-name()='Signature' and namespace-uri()='" + kDsig + "']",
      "--output",
      out,
      in};
  auto r = RunCommand(argv);
  // A failure prints the document as well, since the input file is removed below.
  EXPECT_EQ(r.exit_code, 0) << r.output << "\n" << xml;
  std::string signed_xml = ReadFile(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return signed_xml;
}

std::string SamlSigner::Sign(const SamlResponseSpec& spec, const std::string& key) const {
  std::string xml = SamlResponseXml(spec);
  // Assertions come before the response because the response's digest covers everything inside it,
  // including their signatures. Signing an assertion afterwards would change the covered bytes and
  // break the outer signature.
  for (const SamlAssertionSpec& a : spec.assertions) {
    if (a.signature) xml = SignElement(xml, a.id, key);
  }
  if (spec.signature) xml = SignElement(xml, spec.id, key);
  return xml;
}

std::string SamlTimeFromNow(std::chrono::seconds offset) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  // Formats in UTC, as the "Z" says, and in whole seconds: an offset of 60 at 03:04:05Z gives a
  // text ending in "T03:05:05Z".
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t));
}

// The POST binding carries plain base64, without the deflate step of the redirect binding.
std::string SamlPosted(const std::string& xml) { return strings::Base64Encode(xml); }

}  // namespace tavix::testing
