/*
 * Converts SAML metadata records to an XML element tree and back, and builds the metadata document
 * of an identity provider. On the way out, EntityDescriptor::MarshalXML assembles role elements
 * from small builders, and both roles share the helpers for their common attributes and children.
 * On the way in, UnmarshalXML parses the text, checks the root and hands role children to ReadIdp
 * or ReadSp, which offer each child to ReadSsoPart before trying their own names. Errors come back
 * as Result values; the first one ends the read, so a caller gets a whole record or none.
 */
#include "lib/saml/metadata.h"

#include "lib/saml/xml_decode.h"
#include "lib/saml/xml_reader.h"
#include "lib/strings/base64.h"

namespace tavix::saml {
namespace {

using namespace xmldec;  // NOLINT: the decoding helpers of this library

// ---- writing ----

Element WithNs(std::string tag, std::string_view ns) {
  Element e(std::move(tag));
  // The namespace is a default declaration, so descendants built without one, such as
  // EncryptionMethod, take it from the nearest ancestor that has it.
  e.Set("xmlns", std::string(ns));
  return e;
}

Element TextElement(std::string tag, std::string text) {
  Element e(std::move(tag));
  e.AddText(std::move(text));
  return e;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

Element EndpointElement(const std::string& tag, const Endpoint& ep) {
  Element e(tag);
  e.Set("Binding", ep.Binding).Set("Location", ep.Location);
  e.SetWhenSet("ResponseLocation", ep.ResponseLocation);
  return e;
}

Element IndexedEndpointElement(const std::string& tag, const IndexedEndpoint& ep) {
  Element e(tag);
  e.Set("Binding", ep.Binding).Set("Location", ep.Location);
  e.SetWhenSet("ResponseLocation", ep.ResponseLocation);
  // The index is written even when it is 0, so an endpoint read without an index is written back
  // with index="0".
  e.Set("index", std::to_string(ep.Index));
  // An empty optional leaves the attribute out while an engaged false writes "false", which keeps
  // "not stated" apart from "no" over a round trip.
  if (ep.IsDefault) e.Set("isDefault", BoolText(*ep.IsDefault));
  return e;
}

Element KeyDescriptorElement(const KeyDescriptor& k) {
  Element e("KeyDescriptor");
  e.SetWhenSet("use", k.Use);
  // The key part is built from the inside out, because each finished element is moved into its
  // parent and cannot be changed through the old variable afterwards. X509Data and KeyInfo are
  // written even when there is no certificate.
  Element data = WithNs("X509Data", kDsigNs);
  for (const auto& c : k.KeyInfo.X509Data.X509Certificates) {
    Element cert = WithNs("X509Certificate", kDsigNs);
    cert.AddText(c.Data);
    data.AddChild(std::move(cert));
  }
  Element info = WithNs("KeyInfo", kDsigNs);
  info.AddChild(std::move(data));
  e.AddChild(std::move(info));
  for (const auto& m : k.EncryptionMethods) {
    // EncryptionMethod carries no xmlns of its own. It must stay a child of KeyDescriptor, where
    // the role's metadata namespace applies, and not go under KeyInfo, which switches the default
    // to the signature namespace.
    e.AddChild(Element("EncryptionMethod").Set("Algorithm", m.Algorithm));
  }
  return e;
}

// The attributes of RoleDescriptor.
void RoleAttrs(Element& e, const SSODescriptor& d) {
  e.SetWhenSet("ID", d.ID);
  if (d.ValidUntil) e.Set("validUntil", PlainInstantText(*d.ValidUntil));
  // Zero stands for "not given". Other values are written as a bare count of nanoseconds, so one
  // hour becomes 3600000000000; ReadRoleAttrs expects the same form. The cacheDuration of
  // EntityDescriptor uses the Duration text instead, so the two are not interchangeable.
  if (d.CacheDuration != 0) e.Set("cacheDuration", std::to_string(d.CacheDuration));
  e.Set("protocolSupportEnumeration", d.ProtocolSupportEnumeration);
  e.SetWhenSet("errorURL", d.ErrorURL);
}

void RoleChildren(Element& e, const SSODescriptor& d) {
  // The optional signature is copied into the tree as it was stored, ahead of the keys.
  if (d.Signature) e.AddChild(*d.Signature);
  for (const auto& k : d.KeyDescriptors) e.AddChild(KeyDescriptorElement(k));
}

void SsoChildren(Element& e, const SSODescriptor& d) {
  for (const auto& ep : d.SingleLogoutServices)
    e.AddChild(EndpointElement("SingleLogoutService", ep));
  for (const auto& ep : d.ManageNameIDServices)
    e.AddChild(EndpointElement("ManageNameIDService", ep));
  for (const auto& f : d.NameIDFormats) e.AddChild(TextElement("NameIDFormat", f));
}

Element IdpElement(const IDPSSODescriptor& d) {
  Element e = WithNs("IDPSSODescriptor", kMetadataNs);
  RoleAttrs(e, d);
  if (d.WantAuthnRequestsSigned)
    e.Set("WantAuthnRequestsSigned", BoolText(*d.WantAuthnRequestsSigned));
  RoleChildren(e, d);
  SsoChildren(e, d);
  for (const auto& ep : d.SingleSignOnServices)
    e.AddChild(EndpointElement("SingleSignOnService", ep));
  for (const auto& ep : d.ArtifactResolutionServices) {
    e.AddChild(EndpointElement("ArtifactResolutionService", ep));
  }
  for (const auto& ep : d.NameIDMappingServices)
    e.AddChild(EndpointElement("NameIDMappingService", ep));
  for (const auto& ep : d.AssertionIDRequestServices) {
    e.AddChild(EndpointElement("AssertionIDRequestService", ep));
  }
  for (const auto& p : d.AttributeProfiles) e.AddChild(TextElement("AttributeProfile", p));
  return e;
}

Element SpElement(const SPSSODescriptor& d) {
  Element e = WithNs("SPSSODescriptor", kMetadataNs);
  RoleAttrs(e, d);
  if (d.AuthnRequestsSigned) e.Set("AuthnRequestsSigned", BoolText(*d.AuthnRequestsSigned));
  if (d.WantAssertionsSigned) e.Set("WantAssertionsSigned", BoolText(*d.WantAssertionsSigned));
  RoleChildren(e, d);
  // These endpoints are indexed for a service provider but plain for an identity provider, so they
  // are written by each role and not by SsoChildren.
  for (const auto& ep : d.ArtifactResolutionServices) {
    e.AddChild(IndexedEndpointElement("ArtifactResolutionService", ep));
  }
  SsoChildren(e, d);
  for (const auto& ep : d.AssertionConsumerServices) {
    e.AddChild(IndexedEndpointElement("AssertionConsumerService", ep));
  }
  return e;
}

// ---- reading ----

// Fails when the child has the local name but another namespace than its
// record requires; answers whether it is the wanted child.
Result<bool> Is(const xmlNode* c, std::string_view name, std::string_view ns = {}) {
  // A plain false means "some other child, skip it" and is not an error.
  if (LocalName(c) != name) return false;
  if (!ns.empty()) {
    // For example, a KeyInfo outside the signature namespace fails the whole read instead of being
    // passed over.
    if (auto s = Expect(c, name, ns); !s) return Fail(s.error());
  }
  return true;
}

// There is no failing path here: an endpoint that lacks an attribute is still returned, and
// judging it is left to the caller.
Endpoint ReadEndpoint(const xmlNode* n) {
  return {AttrOr(n, "Binding"), AttrOr(n, "Location"), AttrOr(n, "ResponseLocation")};
}

Result<IndexedEndpoint> ReadIndexedEndpoint(const xmlNode* n) {
  IndexedEndpoint ep{AttrOr(n, "Binding"), AttrOr(n, "Location"), AttrOr(n, "ResponseLocation")};
  // Without the attribute Index keeps its default of 0, but one that is present has to parse.
  if (auto v = FindAttr(n, "index")) {
    auto i = ParseInt("index", *v);
    if (!i) return Fail(i.error());
    ep.Index = static_cast<int>(*i);
  }
  if (auto v = FindAttr(n, "isDefault")) {
    auto b = ParseBool("isDefault", *v);
    if (!b) return Fail(b.error());
    ep.IsDefault = *b;
  }
  return ep;
}

// Flattens the certificates of a key into one list in document order. Two X509Data elements with
// one certificate each give two entries, which KeyDescriptorElement later writes under a single
// X509Data.
Result<KeyDescriptor> ReadKeyDescriptor(const xmlNode* n) {
  KeyDescriptor k;
  k.Use = AttrOr(n, "use");
  for (const xmlNode* c : Children(n)) {
    if (auto is = Is(c, "KeyInfo", kDsigNs); !is) {
      return Fail(is.error());
    } else if (*is) {
      for (const xmlNode* d : Children(c)) {
        auto isd = Is(d, "X509Data", kDsigNs);
        if (!isd) return Fail(isd.error());
        // Other ways of naming a key inside KeyInfo are ignored, not rejected.
        if (!*isd) continue;
        for (const xmlNode* x : Children(d)) {
          auto isx = Is(x, "X509Certificate", kDsigNs);
          if (!isx) return Fail(isx.error());
          // The text is stored as base64 and is not decoded here, so a malformed certificate does
          // not fail the read.
          if (*isx) k.KeyInfo.X509Data.X509Certificates.push_back({xmldec::Text(x)});
        }
      }
    } else if (LocalName(c) == "EncryptionMethod") {
      k.EncryptionMethods.push_back({AttrOr(c, "Algorithm")});
    }
  }
  return k;
}

// RoleDescriptor and SSODescriptor fields; answers whether the child was one.
Result<bool> ReadSsoPart(const xmlNode* c, SSODescriptor& d) {
  const std::string_view name = LocalName(c);
  if (name == "Signature") {
    // The signature is only carried along as an element. Nothing in this reader verifies it.
    d.Signature = ElementFromXmlNode(c);
  } else if (name == "KeyDescriptor") {
    auto k = ReadKeyDescriptor(c);
    if (!k) return Fail(k.error());
    d.KeyDescriptors.push_back(std::move(*k));
  } else if (name == "SingleLogoutService") {
    d.SingleLogoutServices.push_back(ReadEndpoint(c));
  } else if (name == "ManageNameIDService") {
    d.ManageNameIDServices.push_back(ReadEndpoint(c));
  } else if (name == "NameIDFormat") {
    d.NameIDFormats.push_back(xmldec::Text(c));
  } else {
    // False hands the child back to the caller, which then tries the names that belong to its own
    // role.
    return false;
  }
  return true;
}

// Fills the shared attributes in place and may stop halfway. Callers must drop the descriptor on
// failure, as ReadIdp and ReadSp do.
tavix::Status ReadRoleAttrs(const xmlNode* n, SSODescriptor& d) {
  d.ID = AttrOr(n, "ID");
  // Absence leaves the optional empty, and only a value that is present goes to the parser.
  if (auto v = FindAttr(n, "validUntil")) {
    auto t = ParsePlainInstant(*v);
    if (!t) return Fail(t.error());
    d.ValidUntil = *t;
  }
  if (auto v = FindAttr(n, "cacheDuration")) {
    auto i = ParseInt("cacheDuration", *v);
    if (!i) return Fail(i.error());
    d.CacheDuration = *i;
  }
  d.ProtocolSupportEnumeration = AttrOr(n, "protocolSupportEnumeration");
  d.ErrorURL = AttrOr(n, "errorURL");
  return Ok();
}

// Has three outcomes: an error for text that is not a boolean, success with an empty optional for
// a missing attribute, and success with a value.
Result<std::optional<bool>> OptionalBool(const xmlNode* n, std::string_view name) {
  auto v = FindAttr(n, name);
  if (!v) return std::optional<bool>();
  auto b = ParseBool(name, *v);
  if (!b) return Fail(b.error());
  return std::optional<bool>(*b);
}

Result<IDPSSODescriptor> ReadIdp(const xmlNode* n) {
  IDPSSODescriptor d;
  if (auto s = ReadRoleAttrs(n, d); !s) return Fail(s.error());
  auto want = OptionalBool(n, "WantAuthnRequestsSigned");
  if (!want) return Fail(want.error());
  // The dereference removes only the Result layer. What is copied is the inner optional, which may
  // be empty.
  d.WantAuthnRequestsSigned = *want;
  for (const xmlNode* c : Children(n)) {
    auto done = ReadSsoPart(c, d);
    if (!done) return Fail(done.error());
    // A child taken by ReadSsoPart is finished. The names below are those it turned down, and a
    // name that matches none of them is ignored.
    if (*done) continue;
    const std::string_view name = LocalName(c);
    if (name == "SingleSignOnService") {
      d.SingleSignOnServices.push_back(ReadEndpoint(c));
    } else if (name == "ArtifactResolutionService") {
      d.ArtifactResolutionServices.push_back(ReadEndpoint(c));
    } else if (name == "NameIDMappingService") {
      d.NameIDMappingServices.push_back(ReadEndpoint(c));
    } else if (name == "AssertionIDRequestService") {
      d.AssertionIDRequestServices.push_back(ReadEndpoint(c));
    } else if (name == "AttributeProfile") {
      d.AttributeProfiles.push_back(xmldec::Text(c));
    }
  }
  return d;
}

Result<SPSSODescriptor> ReadSp(const xmlNode* n) {
  SPSSODescriptor d;
  if (auto s = ReadRoleAttrs(n, d); !s) return Fail(s.error());
  auto signed_requests = OptionalBool(n, "AuthnRequestsSigned");
  if (!signed_requests) return Fail(signed_requests.error());
  d.AuthnRequestsSigned = *signed_requests;
  auto want = OptionalBool(n, "WantAssertionsSigned");
  if (!want) return Fail(want.error());
  d.WantAssertionsSigned = *want;
  for (const xmlNode* c : Children(n)) {
    auto done = ReadSsoPart(c, d);
    if (!done) return Fail(done.error());
    if (*done) continue;
    const std::string_view name = LocalName(c);
    // Both kinds share one reader, and the conditional below picks the list. It treats whatever is
    // not AssertionConsumerService as ArtifactResolutionService, so a third name added to this
    // test needs its own choice there.
    if (name == "ArtifactResolutionService" || name == "AssertionConsumerService") {
      auto ep = ReadIndexedEndpoint(c);
      if (!ep) return Fail(ep.error());
      (name == "AssertionConsumerService" ? d.AssertionConsumerServices
                                          : d.ArtifactResolutionServices)
          .push_back(std::move(*ep));
    }
  }
  return d;
}

}  // namespace

Element EntityDescriptor::MarshalXML() const {
  Element e = WithNs("EntityDescriptor", kMetadataNs);
  // Written without a condition, unlike the validUntil of a role, which is optional.
  e.Set("validUntil", RelaxedTime{ValidUntil}.MarshalText());
  e.SetWhenSet("cacheDuration", CacheDuration.MarshalText());
  e.Set("entityID", EntityID);
  e.SetWhenSet("ID", ID);
  if (Signature) e.AddChild(*Signature);
  // Identity provider roles come before service provider roles. The records keep two separate
  // lists, so a document that mixes the roles is not written back in its original order.
  for (const auto& d : IDPSSODescriptors) e.AddChild(IdpElement(d));
  for (const auto& d : SPSSODescriptors) e.AddChild(SpElement(d));
  for (const auto& l : AdditionalMetadataLocations) {
    e.AddChild(TextElement("AdditionalMetadataLocation", l));
  }
  return e;
}

std::string EntityDescriptor::StoredText() const { return WriteXml(MarshalXML(), 2); }

Result<EntityDescriptor> EntityDescriptor::UnmarshalXML(std::string_view text) {
  // The node pointers used below point into this document, so it has to stay alive until the last
  // child is read. The records hold their own data.
  auto doc = ReadXml(text);
  if (!doc) return Fail(doc.error());
  const xmlNode* root = RootElement(*doc);
  if (auto s = Expect(root, "EntityDescriptor", kMetadataNs); !s) return Fail(s.error());
  EntityDescriptor d;
  d.EntityID = AttrOr(root, "entityID");
  d.ID = AttrOr(root, "ID");
  // A missing validUntil is not skipped here: it goes through RelaxedTime like a present one, and
  // an error from there fails the document.
  auto valid = RelaxedTime::UnmarshalText(AttrOr(root, "validUntil"));
  if (!valid) return Fail(valid.error());
  d.ValidUntil = valid->value;
  // The optional is passed on as it is, so Duration::UnmarshalText can tell a missing attribute
  // from an empty one.
  auto cache = Duration::UnmarshalText(FindAttr(root, "cacheDuration"));
  if (!cache) return Fail(cache.error());
  d.CacheDuration = *cache;
  for (const xmlNode* c : Children(root)) {
    const std::string_view name = LocalName(c);
    if (name == "Signature") {
      d.Signature = ElementFromXmlNode(c);
    } else if (name == "IDPSSODescriptor") {
      // The local name is already known to match, so what this check adds is the namespace.
      if (auto s = Expect(c, name, kMetadataNs); !s) return Fail(s.error());
      auto idp = ReadIdp(c);
      if (!idp) return Fail(idp.error());
      d.IDPSSODescriptors.push_back(std::move(*idp));
    } else if (name == "SPSSODescriptor") {
      if (auto s = Expect(c, name, kMetadataNs); !s) return Fail(s.error());
      auto sp = ReadSp(c);
      if (!sp) return Fail(sp.error());
      d.SPSSODescriptors.push_back(std::move(*sp));
    } else if (name == "AdditionalMetadataLocation") {
      d.AdditionalMetadataLocations.push_back(xmldec::Text(c));
    }
  }
  return d;
}

EntityDescriptor IdentityProvider::Metadata(const clock::Clock& clock) const {
  const std::string cert = strings::Base64Encode(CertificateDer);
  // Only a missing duration is replaced. An explicit zero is kept and makes the document expire at
  // the moment it is built.
  const Duration validity = ValidDuration.value_or(Duration{48 * Duration::kHour});
  EntityDescriptor d;
  d.EntityID = MetadataURL;
  // With the default of 48 hours, a document built on Monday at noon is valid until Wednesday at
  // noon. The same length is given as the cache duration.
  d.ValidUntil = Instant::FromTimePoint(clock.Now() + std::chrono::nanoseconds(validity.nanos));
  d.CacheDuration = validity;
  IDPSSODescriptor idp;
  idp.ProtocolSupportEnumeration = std::string(kProtocolNs);
  KeyDescriptor signing;
  signing.Use = "signing";
  // One certificate serves both uses, so the same base64 text appears in the signing and the
  // encryption descriptor.
  signing.KeyInfo.X509Data.X509Certificates.push_back({cert});
  KeyDescriptor encryption;
  encryption.Use = "encryption";
  encryption.KeyInfo.X509Data.X509Certificates.push_back({cert});
  // The algorithms are listed for the encryption key only: three AES-CBC ciphers for the data and
  // RSA-OAEP for transporting the data key.
  for (const char* alg : {"http://www.w3.org/2001/04/xmlenc#aes128-cbc",
                          "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
                          "http://www.w3.org/2001/04/xmlenc#aes256-cbc",
                          "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"}) {
    encryption.EncryptionMethods.push_back({alg});
  }
  idp.KeyDescriptors = {std::move(signing), std::move(encryption)};
  idp.NameIDFormats = {"urn:oasis:names:tc:SAML:2.0:nameid-format:transient"};
  // Both bindings lead to the same URL. The empty third value is ResponseLocation.
  idp.SingleSignOnServices = {
      {"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect", SsoURL, ""},
      {"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST", SsoURL, ""},
  };
  // Without a logout URL no SingleLogoutService is listed at all, rather than one with an empty
  // Location.
  if (!LogoutURL.empty()) {
    idp.SingleLogoutServices.push_back(
        {"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect", LogoutURL, ""});
  }
  d.IDPSSODescriptors.push_back(std::move(idp));
  return d;
}

}  // namespace tavix::saml
