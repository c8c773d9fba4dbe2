// SAML 2.0 protocol and assertion records: decoding under the namespace
// rules of the schemas, and the element builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/saml/element.h"
#include "lib/saml/time.h"

namespace tavix::saml {

// Plain strings can't tell an absent attribute from an empty one. The fields match those of
// NameID, but a separate type keeps an issuer from being passed where a subject's name is
// expected.
struct Issuer {
  std::string NameQualifier, SPNameQualifier, Format, SPProvidedID;
  std::string Value;
  Element ToElement() const;
  bool operator==(const Issuer&) const = default;
};

struct NameID {
  std::string NameQualifier, SPNameQualifier, Format, SPProvidedID;
  std::string Value;
  Element ToElement() const;
  bool operator==(const NameID&) const = default;
};

struct StatusCode {
  std::string Value;
  // A vector because the struct is still incomplete at this point: std::optional can't hold its
  // own enclosing type, while std::vector accepts an incomplete element type. The type doesn't
  // enforce the limit, so code that fills it must.
  std::vector<StatusCode> Nested;  // at most one: the nested code
  Element ToElement() const;
  bool operator==(const StatusCode&) const = default;
};

struct StatusMessage {
  std::string Value;
  Element ToElement() const;
  bool operator==(const StatusMessage&) const = default;
};

struct StatusDetail {
  // Generic elements in order; equality depends on that order too.
  std::vector<Element> Children;
  Element ToElement() const;
  bool operator==(const StatusDetail&) const = default;
};

struct Status {
  // Held by value, so a Status has a code even if its Value is empty. The saml:: prefix is needed
  // wherever a member bears its type's name, since the bare name would change meaning inside the
  // struct.
  saml::StatusCode StatusCode;
  std::optional<saml::StatusMessage> StatusMessage;
  std::optional<saml::StatusDetail> StatusDetail;
  Element ToElement() const;
  bool operator==(const Status&) const = default;
};

struct SubjectConfirmationData {
  // The two bounds follow different rules. In time.cpp the RFC 3339 reader demands a zone and
  // keeps nanoseconds, while the relaxed one takes a missing zone as UTC and rounds to
  // milliseconds.
  Instant NotBefore;     // strict RFC 3339
  Instant NotOnOrAfter;  // relaxed
  std::string Recipient, InResponseTo, Address;
  Element ToElement() const;
  bool operator==(const SubjectConfirmationData&) const = default;
};

struct SubjectConfirmation {
  std::string Method;
  std::optional<saml::NameID> NameID;
  std::optional<saml::SubjectConfirmationData> SubjectConfirmationData;
  Element ToElement() const;
  bool operator==(const SubjectConfirmation&) const = default;
};

struct Subject {
  std::optional<saml::NameID> NameID;
  // May be empty here, but CheckAssertion in service_provider.cpp, which reads XML nodes instead
  // of this record, refuses a subject without a confirmation.
  std::vector<SubjectConfirmation> SubjectConfirmations;
  Element ToElement() const;
  bool operator==(const Subject&) const = default;
};

struct Audience {
  std::string Value;
  Element ToElement() const;
  bool operator==(const Audience&) const = default;
};

struct AudienceRestriction {
  // One audience by value; ReadFirstAssertion, working on XML nodes, walks each Audience child
  // instead.
  saml::Audience Audience;
  Element ToElement() const;
  bool operator==(const AudienceRestriction&) const = default;
};

// Carries no data: its presence in Conditions is the whole message, and two of them are equal.
struct OneTimeUse {
  Element ToElement() const;
  bool operator==(const OneTimeUse&) const = default;
};

struct ProxyRestriction {
  // Optional because a count of 0 is a statement of its own, distinct from giving no count.
  std::optional<int64_t> Count;
  std::vector<Audience> Audiences;
  Element ToElement() const;
  bool operator==(const ProxyRestriction&) const = default;
};

struct Conditions {
  Instant NotBefore, NotOnOrAfter;  // relaxed
  std::vector<AudienceRestriction> AudienceRestrictions;
  std::optional<saml::OneTimeUse> OneTimeUse;
  std::optional<saml::ProxyRestriction> ProxyRestriction;
  Element ToElement() const;
  bool operator==(const Conditions&) const = default;
};

struct SubjectLocality {
  std::string Address, DNSName;
  Element ToElement() const;
  bool operator==(const SubjectLocality&) const = default;
};

struct AuthnContextClassRef {
  std::string Value;
  Element ToElement() const;
  bool operator==(const AuthnContextClassRef&) const = default;
};

struct AuthnContext {
  std::optional<saml::AuthnContextClassRef> AuthnContextClassRef;
  Element ToElement() const;
  bool operator==(const AuthnContext&) const = default;
};

struct AuthnStatement {
  Instant AuthnInstant;  // relaxed
  std::string SessionIndex;
  // Optional, unlike AuthnInstant, so a session without a stated end needs no special instant to
  // mark it.
  std::optional<Instant> SessionNotOnOrAfter;  // relaxed
  std::optional<saml::SubjectLocality> SubjectLocality;
  saml::AuthnContext AuthnContext;
  Element ToElement() const;
  bool operator==(const AuthnStatement&) const = default;
};

struct AttributeValue {
  std::string Type;  // xsi:type
  std::optional<saml::NameID> NameID;
  std::string Value;
  Element ToElement() const;
  bool operator==(const AttributeValue&) const = default;
};

struct Attribute {
  std::string FriendlyName, Name, NameFormat;
  std::vector<AttributeValue> Values;
  Element ToElement() const;
  bool operator==(const Attribute&) const = default;
};

struct AttributeStatement {
  std::vector<Attribute> Attributes;
  Element ToElement() const;
  bool operator==(const AttributeStatement&) const = default;
};

struct Assertion {
  std::string ID;
  Instant IssueInstant;  // relaxed when read
  // Takes part in equality, so two assertions can differ here and still be written with the same
  // version.
  std::string Version;
  saml::Issuer Issuer;
  // A value here shows only that a signature is carried, not that it was verified;
  // VerifyOwnSignature in service_provider.cpp does that on the XML nodes.
  std::optional<Element> Signature;
  std::optional<saml::Subject> Subject;
  std::optional<saml::Conditions> Conditions;
  std::vector<AuthnStatement> AuthnStatements;
  std::vector<AttributeStatement> AttributeStatements;

  // Version "2.0" whatever the record holds; the finished element is put in
  // exclusive canonical form with comments kept.
  Element ToElement() const;
  static Result<Assertion> UnmarshalXML(std::string_view text);
  bool operator==(const Assertion&) const = default;
};

struct Response {
  std::string ID, InResponseTo, Version;
  Instant IssueInstant;  // relaxed
  std::string Destination, Consent;
  std::optional<saml::Issuer> Issuer;
  std::optional<Element> Signature;
  saml::Status Status;
  // Kept undecrypted as an element; RetrieveAssertionInfo refuses a response that has such a
  // child.
  std::optional<Element> EncryptedAssertion;
  // At most one, whereas RetrieveAssertionInfo accepts several assertions and lists them all.
  std::optional<saml::Assertion> Assertion;

  Element ToElement() const;
  // Reads a document whose root is Response in the protocol namespace.
  static Result<Response> UnmarshalXML(std::string_view text);
  bool operator==(const Response&) const = default;
};

// The decoders of the records that are read on their own.
Result<Conditions> UnmarshalConditions(std::string_view text);
Result<SubjectConfirmationData> UnmarshalSubjectConfirmationData(std::string_view text);
Result<AuthnStatement> UnmarshalAuthnStatement(std::string_view text);

// The element of a NameID format: its text is the format.
Element NameIDFormatElement(std::string_view format);

}  // namespace tavix::saml
