// The few fields of an identity provider's metadata that its configuration
// keeps: the entity id and the single sign-on services. Names are matched by
// their local names alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::idp::saml {

// These four take nothing from the document.
struct X509Certificate {};
struct X509Data {
  saml::X509Certificate X509Certificate;
};
struct KeyInfo {
  saml::X509Data X509Data;
};
struct KeyDescriptor {
  saml::KeyInfo KeyInfo;
};

struct SingleSignOnService {
  std::string Binding;
  std::string Location;
  bool operator==(const SingleSignOnService&) const = default;
};

struct IDPSSODescriptor {
  saml::KeyDescriptor KeyDescriptor;
  std::vector<SingleSignOnService> SingleSignOnServices;
};

struct EntityDescriptor {
  std::string EntityID;  // the root element's entityID
  saml::IDPSSODescriptor IDPSSODescriptor;
};

// Reads the document whatever its root element and namespaces; unknown
// elements and attributes are skipped. Emptiness is the caller's to check.
Result<EntityDescriptor> ParseMetadata(std::string_view xml);

}  // namespace tavix::idp::saml
