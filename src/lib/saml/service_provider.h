// The service provider's side of SAML 2.0 Web SSO: checks a posted Response
// against one identity provider (signatures, destination, issuers, status,
// bearer confirmation) and reads the assertion it vouches for.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cert/cert.h"
#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/saml/xml_reader.h"

namespace tavix::saml {

// The largest posted "SAMLResponse" value read.
inline constexpr size_t kMaxPostedResponseBytes = 2 << 20;  // 2 MiB
static_assert(kMaxPostedXmlBytes == kMaxPostedResponseBytes / 4 * 3);

inline constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr std::string_view kBearerMethod = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

// The posted value's bytes: at most kMaxPostedResponseBytes of padded standard
// base64, line breaks skipped.
Result<std::string> DecodePostedResponse(std::string_view posted);

// What one verification is checked against; set up for each call.
struct ServiceProviderSettings {
  std::string IdentityProviderSSOURL;
  std::string IdentityProviderIssuer;
  std::string AssertionConsumerServiceURL;
  std::string AudienceURI;
  // The only keys a signature may verify with.
  std::vector<cert::Certificate> TrustedCertificates;
  // The current time, with no tolerance; the system clock when unset.
  clock::ClockPtr Clock;
};

struct AttributeValues {
  std::string Name, FriendlyName;
  std::vector<std::string> Values;
};

// An assertion the response vouches for.
struct AssertionEntry {
  std::string ID;
  // The Conditions element's NotOnOrAfter text; nothing without Conditions.
  std::optional<std::string> ConditionsNotOnOrAfter;
};

// What the checks found about the first assertion without refusing it.
struct WarningInfo {
  bool InvalidTime = false;    // the time is outside [NotBefore, NotOnOrAfter)
  bool NotInAudience = false;  // an audience restriction lacks the audience, or none exists
};

struct AssertionInfo {
  std::string NameID;
  std::map<std::string, AttributeValues> Values;  // by Name; the first of a name stays
  WarningInfo Warnings;
  std::vector<AssertionEntry> Assertions;  // in document order
};

// Verifies the posted value and answers what the first covered assertion
// says. Fails on anything the checks refuse.
Result<AssertionInfo> RetrieveAssertionInfo(const ServiceProviderSettings& settings,
                                            std::string_view posted);

}  // namespace tavix::saml
