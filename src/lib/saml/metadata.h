// SAML 2.0 metadata records, their XML form, and the metadata document of
// the identity provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/saml/element.h"
#include "lib/saml/time.h"

namespace tavix::saml {

inline constexpr std::string_view kMetadataNs = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsNs = "http://www.w3.org/2001/XMLSchema";

using NameIDFormat = std::string;

struct X509Certificate {
  std::string Data;  // base64 of the DER certificate
  bool operator==(const X509Certificate&) const = default;
};

struct X509Data {
  std::vector<X509Certificate> X509Certificates;
  bool operator==(const X509Data&) const = default;
};

struct KeyInfo {
  saml::X509Data X509Data;
  bool operator==(const KeyInfo&) const = default;
};

struct EncryptionMethod {
  std::string Algorithm;
  bool operator==(const EncryptionMethod&) const = default;
};

struct KeyDescriptor {
  std::string Use;  // "signing" or "encryption"
  saml::KeyInfo KeyInfo;
  std::vector<EncryptionMethod> EncryptionMethods;
  bool operator==(const KeyDescriptor&) const = default;
};

struct Endpoint {
  std::string Binding;
  std::string Location;
  std::string ResponseLocation;
  bool operator==(const Endpoint&) const = default;
};

struct IndexedEndpoint {
  std::string Binding;
  std::string Location;
  std::string ResponseLocation;
  int Index = 0;
  std::optional<bool> IsDefault;
  bool operator==(const IndexedEndpoint&) const = default;
};

// The parts shared by every role: RoleDescriptor, then SSODescriptor.
struct SSODescriptor {
  std::string ID;
  std::optional<Instant> ValidUntil;
  int64_t CacheDuration = 0;  // a plain count of nanoseconds
  std::string ProtocolSupportEnumeration;
  std::string ErrorURL;
  std::optional<Element> Signature;
  std::vector<KeyDescriptor> KeyDescriptors;
  std::vector<Endpoint> SingleLogoutServices;
  std::vector<Endpoint> ManageNameIDServices;
  std::vector<NameIDFormat> NameIDFormats;
  bool operator==(const SSODescriptor&) const = default;
};

struct IDPSSODescriptor : SSODescriptor {
  std::optional<bool> WantAuthnRequestsSigned;
  std::vector<Endpoint> SingleSignOnServices;
  std::vector<Endpoint> ArtifactResolutionServices;
  std::vector<Endpoint> NameIDMappingServices;
  std::vector<Endpoint> AssertionIDRequestServices;
  std::vector<std::string> AttributeProfiles;
  bool operator==(const IDPSSODescriptor&) const = default;
};

struct SPSSODescriptor : SSODescriptor {
  std::vector<IndexedEndpoint> ArtifactResolutionServices;
  std::optional<bool> AuthnRequestsSigned;
  std::optional<bool> WantAssertionsSigned;
  std::vector<IndexedEndpoint> AssertionConsumerServices;
  bool operator==(const SPSSODescriptor&) const = default;
};

struct EntityDescriptor {
  std::string EntityID;
  std::string ID;
  Instant ValidUntil;
  Duration CacheDuration;
  std::optional<Element> Signature;
  std::vector<IDPSSODescriptor> IDPSSODescriptors;
  std::vector<SPSSODescriptor> SPSSODescriptors;
  std::vector<std::string> AdditionalMetadataLocations;

  // The element tree of the document: each record with a namespace states
  // it as its default namespace; validUntil relaxed, cacheDuration ISO 8601.
  Element MarshalXML() const;
  // The stored form: MarshalXML written with two spaces per level and no
  // XML declaration.
  std::string StoredText() const;
  // Reads a metadata document whose root is EntityDescriptor in the
  // metadata namespace.
  static Result<EntityDescriptor> UnmarshalXML(std::string_view text);

  bool operator==(const EntityDescriptor&) const = default;
};

// What the identity provider's metadata is built from.
struct IdentityProvider {
  std::string CertificateDer;  // the X.509 certificate's DER bytes
  std::string MetadataURL;     // the entity id
  std::string SsoURL;
  std::string LogoutURL;                  // empty when not given
  std::optional<Duration> ValidDuration;  // 48 hours when not given
  std::string SignatureMethod;            // not used by Metadata

  // The metadata descriptor, valid from the clock's time for the validity.
  EntityDescriptor Metadata(const clock::Clock& clock) const;
};

}  // namespace tavix::saml
