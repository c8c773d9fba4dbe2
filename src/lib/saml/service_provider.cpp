/*
 * Verifies a posted SAML Response and extracts the identity and attributes of its first assertion.
 * Control runs in a fixed order through RetrieveAssertionInfo: decode and parse, refuse ambiguous
 * IDs, register the IDs a signature may refer to, verify signatures, and only then judge status,
 * issuer, subject and time. All steps read the same parsed tree, so the nodes that are judged are
 * the nodes whose signatures were checked. The first failure ends the run, but a time outside the
 * conditions or a wrong audience only sets a warning, which the caller has to act on.
 */
#include "lib/saml/service_provider.h"

#include <libxml/tree.h>
#include <libxml/valid.h>

#include <set>

#include "lib/saml/dsig.h"
#include "lib/saml/metadata.h"
#include "lib/saml/time.h"
#include "lib/saml/xml_decode.h"
#include "lib/saml/xml_reader.h"
#include "lib/strings/base64.h"

namespace tavix::saml {
namespace {

using xmldec::AttrOr;
using xmldec::Children;
using xmldec::FindAttr;
using xmldec::LocalName;
using xmldec::NamespaceOf;

// The namespace the reserved prefix xml is bound to, so xml:id is recognised by namespace and not
// by its spelling.
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Both parts must match: an element with the right local name in another namespace counts as a
// different element.
bool Is(const xmlNode* n, std::string_view name, std::string_view ns) {
  return LocalName(n) == name && NamespaceOf(n) == ns;
}

// Looks at direct children only, so an Assertion or Signature nested deeper is never taken for one
// of the element's own. The pointers belong to the document and must not outlive it.
std::vector<xmlNode*> ChildrenNamed(const xmlNode* n, std::string_view name, std::string_view ns) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && Is(c, name, ns)) out.push_back(c);
  }
  return out;
}

// Null when there is no match; with several, the first in document order wins. The node itself
// must not be null, because its child list is read at once.
xmlNode* FirstChild(const xmlNode* n, std::string_view name, std::string_view ns) {
  auto all = ChildrenNamed(n, name, ns);
  return all.empty() ? nullptr : all.front();
}

// Every text and CDATA child joined, comments skipped; an element where only
// text may stand refuses the response.
Result<std::string> TextOf(const xmlNode* n) {
  if (!Children(n).empty()) return Failf("element {} must hold text only", LocalName(n));
  return xmldec::Text(n);
}

// No xml:id anywhere, and no ID value twice anywhere in the document.
tavix::Status CheckIds(const xmlNode* n, std::set<std::string>& seen) {
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    std::string_view name = reinterpret_cast<const char*>(a->name);
    if (a->ns != nullptr && reinterpret_cast<const char*>(a->ns->href) == kXmlNs && name == "id") {
      return Fail("xml:id attributes are not accepted");
    }
    // With prefixed forms refused, the plain attribute is the one spelling of an ID that IdOf,
    // RegisterId and the duplicate check have to agree on.
    if (a->ns != nullptr && name == "ID") {
      return Fail("namespaced ID attributes are not accepted");
    }
    if (a->ns == nullptr && name == "ID") {
      // Yields an allocated copy with entities expanded, which must be freed, or null, which is
      // read as an empty value.
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      // A reference must lead to exactly one element. If "a1" stood on the Response and again on
      // an Assertion, the second insert would report false and the document would be refused.
      // Empty values count too, so two empty IDs also clash.
      if (!seen.insert(value).second) return Failf("ID {:?} appears more than once", value);
    }
  }
  // The set is shared through the recursion, so repeats are found across branches and not just
  // among siblings.
  for (const xmlNode* c : Children(n)) {
    if (auto s = CheckIds(c, seen); !s) return s;
  }
  return Ok();
}

// The element's own ID: the attribute "ID" without a namespace, never a
// prefixed one.
std::string IdOf(const xmlNode* n) {
  // A missing attribute and an empty one both give an empty string, which callers treat as having
  // no ID.
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr || std::string_view(reinterpret_cast<const char*>(a->name)) != "ID") {
      continue;
    }
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
  }
  return "";
}

// Makes the element's ID attribute what a same-document reference finds.
tavix::Status RegisterId(xmlNode* n) {
  xmlAttr* attr = xmlHasNsProp(n, BAD_CAST "ID", nullptr);
  if (attr == nullptr) return Ok();
  std::string value = IdOf(n);
  if (value.empty()) return Ok();
  // libxml2 keeps a table of IDs per document, and xmlAddID returns null when it can't add the
  // value, for instance because it is already there. Passing that on as a failure keeps a
  // reference from resolving to some other element.
  if (xmlAddID(nullptr, n->doc, BAD_CAST value.c_str(), attr) == nullptr) {
    return Failf("ID {:?} could not be registered", value);
  }
  return Ok();
}

// The one enveloped signature of the element, verified; false when unsigned.
Result<bool> VerifyOwnSignature(xmlNode* element, std::string_view what,
                                const std::vector<cert::Certificate>& keys) {
  // Three outcomes: an error, false for unsigned, true for verified. Callers must test the Result
  // before the bool, or a bad signature would be confused with a missing one.
  auto signatures = ChildrenNamed(element, "Signature", kDsigNs);
  if (signatures.empty()) return false;
  if (signatures.size() > 1) return Failf("{} holds more than one signature", what);
  if (auto s = VerifyEnvelopedSignature(element, IdOf(element), signatures.front(), keys); !s) {
    return Fail(Error::Wrapf(s.error(), "{} signature", what));
  }
  return true;
}

// Uses the strict parser, so a time without a zone, such as one ending in T10:00:00, is refused
// instead of being taken as UTC. Missing and empty attributes fail alike.
Result<clock::WallTime> RfcInstant(const xmlNode* n, std::string_view attr, std::string_view what) {
  std::optional<std::string> text = FindAttr(n, attr);
  if (!text || text->empty()) return Failf("{} has no {}", what, attr);
  auto t = ParsePlainInstant(*text);
  if (!t) return Fail(Error::Wrapf(t.error(), "{} {}", what, attr));
  return t->ToTimePoint();
}

tavix::Status CheckIssuer(const xmlNode* parent, std::string_view what, std::string_view expected) {
  xmlNode* issuer = FirstChild(parent, "Issuer", kAssertionNs);
  if (issuer == nullptr) return Failf("{} has no issuer", what);
  auto text = TextOf(issuer);
  if (!text) return Fail(text.error());
  // The comparison is exact: case, a trailing slash or surrounding spaces in the text make a
  // different issuer.
  if (*text != expected) {
    return Failf("{} issuer {:?} is not the identity provider {:?}", what, *text,
                 std::string(expected));
  }
  return Ok();
}

tavix::Status CheckResponse(const xmlNode* root, const ServiceProviderSettings& s) {
  if (std::string v = AttrOr(root, "Version"); v != "2.0") {
    return Failf("response version {:?} is not 2.0", v);
  }
  // An empty destination skips this check, but one that is given must equal the configured URL
  // exactly. CheckBearer makes no such exception for the recipient.
  if (std::string d = AttrOr(root, "Destination");
      !d.empty() && d != s.AssertionConsumerServiceURL) {
    return Failf("response destination {:?} is not the assertion consumer {:?}", d,
                 s.AssertionConsumerServiceURL);
  }
  if (auto st = CheckIssuer(root, "response", s.IdentityProviderIssuer); !st) return st;
  xmlNode* status = FirstChild(root, "Status", kProtocolNs);
  if (status == nullptr) return Fail("response has no status");
  // Only the top-level code decides; a code nested inside it is not consulted.
  xmlNode* code = FirstChild(status, "StatusCode", kProtocolNs);
  if (code == nullptr) return Fail("response status has no status code");
  if (std::string v = AttrOr(code, "Value"); v != kStatusSuccess) {
    return Failf("response status {:?} is not success", v);
  }
  return Ok();
}

tavix::Status CheckBearer(const xmlNode* confirmation, const ServiceProviderSettings& s,
                          clock::WallTime now) {
  if (std::string m = AttrOr(confirmation, "Method"); m != kBearerMethod) {
    return Failf("subject confirmation method {:?} is not bearer", m);
  }
  xmlNode* data = FirstChild(confirmation, "SubjectConfirmationData", kAssertionNs);
  if (data == nullptr) return Fail("subject confirmation has no confirmation data");
  if (std::string r = AttrOr(data, "Recipient"); r != s.AssertionConsumerServiceURL) {
    return Failf("subject confirmation recipient {:?} is not the assertion consumer {:?}", r,
                 s.AssertionConsumerServiceURL);
  }
  auto limit = RfcInstant(data, "NotOnOrAfter", "subject confirmation data");
  if (!limit) return Fail(limit.error());
  // The limit itself is already too late: with a limit of 10:05:00, a clock at 10:04:59.999 passes
  // and one at 10:05:00 does not.
  if (now >= *limit) return Fail("subject confirmation has expired");
  return Ok();
}

// The checks every covered assertion must pass.
tavix::Status CheckAssertion(const xmlNode* a, const ServiceProviderSettings& s,
                             clock::WallTime now) {
  const std::string what = fmt::format("assertion {:?}", IdOf(a));
  // The replay store holds assertions back by their ID: one without could be
  // posted again and again while it is valid.
  if (IdOf(a).empty()) return Fail("assertion has no ID");
  if (std::string v = AttrOr(a, "Version"); v != "2.0") {
    return Failf("{} version {:?} is not 2.0", what, v);
  }
  if (auto st = CheckIssuer(a, what, s.IdentityProviderIssuer); !st) return st;
  xmlNode* subject = FirstChild(a, "Subject", kAssertionNs);
  if (subject == nullptr) return Failf("{} has no subject", what);
  auto confirmations = ChildrenNamed(subject, "SubjectConfirmation", kAssertionNs);
  if (confirmations.empty()) return Failf("{} has no subject confirmation", what);
  // Every confirmation has to pass, not just one, so a single confirmation with another method
  // refuses the assertion.
  for (const xmlNode* c : confirmations) {
    if (auto st = CheckBearer(c, s, now); !st) return Fail(Error::Wrap(st.error(), what));
  }
  return Ok();
}

// Gathers attributes from all statements into one map keyed by Name. Values are not merged across
// repeats: if "mail" appears first with a and later with b, the map keeps only a.
void ReadAttributes(const xmlNode* a, AssertionInfo& info) {
  for (const xmlNode* statement : ChildrenNamed(a, "AttributeStatement", kAssertionNs)) {
    for (const xmlNode* attr : ChildrenNamed(statement, "Attribute", kAssertionNs)) {
      AttributeValues values{AttrOr(attr, "Name"), AttrOr(attr, "FriendlyName"), {}};
      for (const xmlNode* v : ChildrenNamed(attr, "AttributeValue", kAssertionNs)) {
        // A structured value (an element inside) has no text of its own.
        values.Values.push_back(xmldec::Text(v));
      }
      // Both arguments travel as references and the pair builds its key before its value, so the
      // name is copied before the struct is moved from.
      info.Values.emplace(values.Name, std::move(values));
    }
  }
}

// The identity, the validity window and the audience of the first assertion.
tavix::Status ReadFirstAssertion(const xmlNode* a, const ServiceProviderSettings& s,
                                 clock::WallTime now, AssertionInfo& info) {
  // Relies on CheckAssertion having run first: it guarantees a Subject, and FirstChild on the next
  // line would dereference null without one.
  xmlNode* subject = FirstChild(a, "Subject", kAssertionNs);
  xmlNode* name_id = FirstChild(subject, "NameID", kAssertionNs);
  if (name_id == nullptr) return Fail("assertion has no NameID");
  auto name = TextOf(name_id);
  if (!name) return Fail(name.error());
  info.NameID = std::move(*name);

  // Conditions with both bounds are mandatory for this assertion, while later ones may lack the
  // element and still be listed.
  xmlNode* conditions = FirstChild(a, "Conditions", kAssertionNs);
  if (conditions == nullptr) return Fail("assertion has no conditions");
  auto not_before = RfcInstant(conditions, "NotBefore", "conditions");
  if (!not_before) return Fail(not_before.error());
  auto not_on_or_after = RfcInstant(conditions, "NotOnOrAfter", "conditions");
  if (!not_on_or_after) return Fail(not_on_or_after.error());
  // The start is included and the end is not. For a window from 10:00 to 10:05, a clock at exactly
  // 10:00 gives no warning and one at exactly 10:05 does.
  info.Warnings.InvalidTime = now < *not_before || now >= *not_on_or_after;

  // Every audience restriction must name this service provider, and the Web
  // SSO profile requires at least one.
  auto restrictions = ChildrenNamed(conditions, "AudienceRestriction", kAssertionNs);
  info.Warnings.NotInAudience = restrictions.empty();
  // Restrictions combine as "and", the audiences within one as "or". With our URI in the first of
  // two restrictions but not in the second, the second sets the warning.
  for (const xmlNode* r : restrictions) {
    bool named = false;
    for (const xmlNode* audience : ChildrenNamed(r, "Audience", kAssertionNs)) {
      // The loop doesn't stop at a match, so a malformed Audience after the right one still
      // refuses the response.
      auto text = TextOf(audience);
      if (!text) return Fail(text.error());
      named = named || *text == s.AudienceURI;
    }
    if (!named) info.Warnings.NotInAudience = true;
  }
  ReadAttributes(a, info);
  return Ok();
}

}  // namespace

Result<std::string> DecodePostedResponse(std::string_view posted) {
  // Checked before decoding, so oversized input costs no decoding work. The limit of 2097152
  // characters corresponds to 2097152 / 4 * 3 = 1572864 decoded bytes, the limit given to the XML
  // reader.
  if (posted.size() > kMaxPostedResponseBytes) {
    return Failf("SAMLResponse of {} bytes exceeds the limit of {} bytes", posted.size(),
                 kMaxPostedResponseBytes);
  }
  auto bytes = strings::Base64DecodeSkippingLineBreaks(posted);
  if (!bytes) return Fail("illegal base64 data in SAMLResponse");
  return std::move(*bytes);
}

Result<AssertionInfo> RetrieveAssertionInfo(const ServiceProviderSettings& settings,
                                            std::string_view posted) {
  auto bytes = DecodePostedResponse(posted);
  if (!bytes) return Fail(bytes.error());
  auto doc = ReadXml(*bytes, kMaxPostedXmlBytes);
  if (!doc) return Fail(doc.error());
  xmlNode* root = RootElement(*doc);
  if (auto s = xmldec::Expect(root, "Response", kProtocolNs); !s) return Fail(s.error());
  std::set<std::string> ids;
  // Has to come before any ID is registered, while the tree is still untouched by the ID table.
  if (auto s = CheckIds(root, ids); !s) return Fail(s.error());
  if (FirstChild(root, "EncryptedAssertion", kAssertionNs) != nullptr) {
    return Fail("encrypted assertions are not accepted");
  }
  std::vector<xmlNode*> assertions = ChildrenNamed(root, "Assertion", kAssertionNs);
  if (assertions.empty()) return Fail("response has no assertion");

  // Only the Response and its own assertions can be what a signature signs.
  if (auto s = RegisterId(root); !s) return Fail(s.error());
  for (xmlNode* a : assertions) {
    if (auto s = RegisterId(a); !s) return Fail(s.error());
  }
  const auto& keys = settings.TrustedCertificates;
  auto response_signed = VerifyOwnSignature(root, "response", keys);
  if (!response_signed) return Fail(response_signed.error());
  size_t signed_assertions = 0;
  // Runs even when the response is signed: an assertion may then go unsigned, but a signature it
  // does carry must verify.
  for (xmlNode* a : assertions) {
    auto is_signed = VerifyOwnSignature(a, fmt::format("assertion {:?}", IdOf(a)), keys);
    if (!is_signed) return Fail(is_signed.error());
    if (*is_signed) ++signed_assertions;
  }
  // A verified response signature is enough by itself. Without it, each assertion needs its own:
  // of three assertions, none signed or only two signed is refused, and all three signed passes.
  if (!*response_signed) {
    if (signed_assertions == 0) return Fail("response is not signed");
    if (signed_assertions != assertions.size()) {
      return Fail("response mixes signed and unsigned assertions");
    }
  }

  // Read once, so every assertion is judged at the same moment and none expires midway through the
  // loop.
  const clock::WallTime now = clock::OrSystem(settings.Clock)->Now();
  if (auto s = CheckResponse(root, settings); !s) return Fail(s.error());
  AssertionInfo info;
  for (const xmlNode* a : assertions) {
    if (auto s = CheckAssertion(a, settings, now); !s) return Fail(s.error());
    AssertionEntry entry{IdOf(a), std::nullopt};
    // Stored as text, unparsed. Only the first assertion's value goes through the time parser, in
    // ReadFirstAssertion, so users of later entries must be ready for text that is no valid time.
    if (const xmlNode* c = FirstChild(a, "Conditions", kAssertionNs)) {
      entry.ConditionsNotOnOrAfter = AttrOr(c, "NotOnOrAfter");
    }
    info.Assertions.push_back(std::move(entry));
  }
  // The earlier refusal of an empty list makes front() valid, and the loop above has established
  // the Subject this call needs.
  if (auto s = ReadFirstAssertion(assertions.front(), settings, now, info); !s) {
    return Fail(s.error());
  }
  return info;
}

}  // namespace tavix::saml
