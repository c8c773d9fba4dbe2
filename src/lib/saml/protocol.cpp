/*
 * Reads SAML responses, assertions and some of their parts from XML text into records, and builds
 * the element trees that write such records out. The UnmarshalXML and Unmarshal functions at the
 * end go through Decode, which parses the text, checks the root element and calls the matching
 * reader. Readers descend one level at a time, ignore children they do not know and stop at the
 * first error. In the other direction ToElement methods call those of their parts; the saml and
 * samlp prefixes they use are declared by Assertion and Response, so smaller parts need one of
 * these as an ancestor. An assertion is also passed through its canonical form before it is handed
 * out.
 */
#include "lib/saml/protocol.h"

#include "lib/saml/metadata.h"
#include "lib/saml/xml_decode.h"
#include "lib/saml/xml_reader.h"

namespace tavix::saml {
namespace {

using namespace xmldec;  // NOLINT: the decoding helpers of this library

// ---- reading ----

// A child that matches a field declared with a namespace: the local name
// and that namespace.
bool InNs(const xmlNode* c, std::string_view name, std::string_view ns) {
  // Differs from Expect in what a mismatch means: here it is a plain false, so a child from
  // another namespace is passed over and does not fail the read.
  return LocalName(c) == name && NamespaceOf(c) == ns;
}

Result<Instant> RelaxedAttr(const xmlNode* n, std::string_view name) {
  // A missing attribute is not told apart here. It reaches the parser as the fallback text of
  // AttrOr, and the parser decides whether that is acceptable. Callers that must notice absence
  // use FindAttr first.
  auto t = RelaxedTime::UnmarshalText(AttrOr(n, name));
  if (!t) return Fail(t.error());
  return t->value;
}

// Works for a record with these five members, which lets Issuer and NameID share one reader though
// they are separate types.
template <typename T>
void ReadNameParts(const xmlNode* n, T& out) {
  out.NameQualifier = AttrOr(n, "NameQualifier");
  out.SPNameQualifier = AttrOr(n, "SPNameQualifier");
  out.Format = AttrOr(n, "Format");
  out.SPProvidedID = AttrOr(n, "SPProvidedID");
  out.Value = xmldec::Text(n);
}

Issuer ReadIssuer(const xmlNode* n) {
  Issuer i;
  ReadNameParts(n, i);
  return i;
}

NameID ReadNameID(const xmlNode* n) {
  NameID i;
  ReadNameParts(n, i);
  return i;
}

Result<StatusCode> ReadStatusCode(const xmlNode* n) {
  // The check also covers nested calls: an inner StatusCode from another namespace fails the whole
  // status.
  if (auto s = Expect(n, "StatusCode", kProtocolNs); !s) return Fail(s.error());
  StatusCode code;
  code.Value = AttrOr(n, "Value");
  for (const xmlNode* c : Children(n)) {
    if (LocalName(c) != "StatusCode") continue;
    // Each level of nesting is one more call, so a code within a code within a code is kept as a
    // chain of three records.
    auto nested = ReadStatusCode(c);
    if (!nested) return Fail(nested.error());
    // Assigned, not appended: Nested holds at most one code, and a later sibling replaces an
    // earlier one. It is a container because a record cannot hold itself by value.
    code.Nested = {std::move(*nested)};
  }
  return code;
}

// A Status without a StatusCode is not an error here and leaves the code at its default, so
// callers have to look at the value.
Result<Status> ReadStatus(const xmlNode* n) {
  if (auto s = Expect(n, "Status", kProtocolNs); !s) return Fail(s.error());
  Status st;
  for (const xmlNode* c : Children(n)) {
    const std::string_view name = LocalName(c);
    if (name == "StatusCode") {
      auto code = ReadStatusCode(c);
      if (!code) return Fail(code.error());
      st.StatusCode = std::move(*code);
    } else if (name == "StatusMessage") {
      if (auto s = Expect(c, name, kProtocolNs); !s) return Fail(s.error());
      st.StatusMessage = StatusMessage{xmldec::Text(c)};
    } else if (name == "StatusDetail") {
      StatusDetail detail;
      // The content of a detail has no fixed shape, so its children are kept as generic elements
      // and written back the same way by StatusDetail::ToElement.
      for (const xmlNode* d : Children(c)) detail.Children.push_back(ElementFromXmlNode(d));
      st.StatusDetail = std::move(detail);
    }
  }
  return st;
}

Result<SubjectConfirmationData> ReadConfirmationData(const xmlNode* n) {
  SubjectConfirmationData d;
  // The two bounds are read by different rules. NotBefore may be missing and has to be a plain
  // instant when present, while NotOnOrAfter goes through the relaxed parser in either case.
  if (auto v = FindAttr(n, "NotBefore")) {
    auto t = ParsePlainInstant(*v);
    if (!t) return Fail(t.error());
    d.NotBefore = *t;
  }
  auto until = RelaxedAttr(n, "NotOnOrAfter");
  if (!until) return Fail(until.error());
  d.NotOnOrAfter = *until;
  d.Recipient = AttrOr(n, "Recipient");
  d.InResponseTo = AttrOr(n, "InResponseTo");
  d.Address = AttrOr(n, "Address");
  return d;
}

// The times inside SubjectConfirmationData are the only thing that can fail here. A subject
// without a NameID or without confirmations is returned as it is.
Result<Subject> ReadSubject(const xmlNode* n) {
  Subject s;
  for (const xmlNode* c : Children(n)) {
    if (LocalName(c) == "NameID") {
      s.NameID = ReadNameID(c);
    } else if (LocalName(c) == "SubjectConfirmation") {
      SubjectConfirmation sc;
      sc.Method = AttrOr(c, "Method");
      for (const xmlNode* d : Children(c)) {
        if (LocalName(d) == "NameID") {
          sc.NameID = ReadNameID(d);
        } else if (LocalName(d) == "SubjectConfirmationData") {
          auto data = ReadConfirmationData(d);
          if (!data) return Fail(data.error());
          sc.SubjectConfirmationData = std::move(*data);
        }
      }
      // Confirmations are appended in document order, whereas a repeated NameID replaces the one
      // before.
      s.SubjectConfirmations.push_back(std::move(sc));
    }
  }
  return s;
}

Result<Conditions> ReadConditions(const xmlNode* n) {
  Conditions c;
  // Both bounds are parsed before the children are looked at, so a bad time is reported ahead of
  // errors further down.
  auto from = RelaxedAttr(n, "NotBefore");
  if (!from) return Fail(from.error());
  auto until = RelaxedAttr(n, "NotOnOrAfter");
  if (!until) return Fail(until.error());
  c.NotBefore = *from;
  c.NotOnOrAfter = *until;
  for (const xmlNode* k : Children(n)) {
    const std::string_view name = LocalName(k);
    if (name == "AudienceRestriction") {
      AudienceRestriction r;
      for (const xmlNode* a : Children(k)) {
        if (LocalName(a) == "Audience") r.Audience.Value = xmldec::Text(a);  // the last one wins
      }
      // Each restriction stays an entry of its own and is not merged with the others, because in
      // SAML every AudienceRestriction has to be met separately.
      c.AudienceRestrictions.push_back(std::move(r));
    } else if (name == "OneTimeUse") {
      // The element has no content to read. Its presence is the whole message, so an engaged
      // optional is enough.
      c.OneTimeUse = OneTimeUse{};
    } else if (name == "ProxyRestriction") {
      ProxyRestriction p;
      for (const xmlNode* a : Children(k)) {
        if (LocalName(a) == "Count") {
          auto v = ParseInt("Count", xmldec::Text(a));
          if (!v) return Fail(v.error());
          p.Count = *v;
        } else if (LocalName(a) == "Audiences") {
          p.Audiences.push_back({xmldec::Text(a)});
        }
      }
      c.ProxyRestriction = std::move(p);
    }
  }
  return c;
}

Result<AuthnStatement> ReadAuthnStatement(const xmlNode* n) {
  AuthnStatement s;
  auto at = RelaxedAttr(n, "AuthnInstant");
  if (!at) return Fail(at.error());
  s.AuthnInstant = *at;
  s.SessionIndex = AttrOr(n, "SessionIndex");
  // Absence is kept as an empty optional, so a session without an end differs from one whose end
  // was read. AuthnInstant above has no such distinction.
  if (auto v = FindAttr(n, "SessionNotOnOrAfter")) {
    auto t = RelaxedTime::UnmarshalText(*v);
    if (!t) return Fail(t.error());
    s.SessionNotOnOrAfter = t->value;
  }
  for (const xmlNode* c : Children(n)) {
    if (LocalName(c) == "SubjectLocality") {
      s.SubjectLocality = SubjectLocality{AttrOr(c, "Address"), AttrOr(c, "DNSName")};
    } else if (LocalName(c) == "AuthnContext") {
      for (const xmlNode* r : Children(c)) {
        // Only the class reference is kept from the context; its other children are dropped and
        // will not appear when the record is written again.
        if (LocalName(r) == "AuthnContextClassRef") {
          s.AuthnContext.AuthnContextClassRef = AuthnContextClassRef{xmldec::Text(r)};
        }
      }
    }
  }
  return s;
}

// Has no failing path: attributes and values are collected in document order, and missing names
// are left for the caller to judge.
AttributeStatement ReadAttributeStatement(const xmlNode* n) {
  AttributeStatement s;
  for (const xmlNode* c : Children(n)) {
    if (LocalName(c) != "Attribute") continue;
    Attribute a;
    a.FriendlyName = AttrOr(c, "FriendlyName");
    a.Name = AttrOr(c, "Name");
    a.NameFormat = AttrOr(c, "NameFormat");
    for (const xmlNode* v : Children(c)) {
      if (LocalName(v) != "AttributeValue") continue;
      AttributeValue value;
      // The lookup asks for the schema instance namespace, so the prefix used in the document does
      // not matter and an unqualified type attribute is not taken by mistake. The type is kept as
      // text and its own prefix is not resolved.
      value.Type = FindAttr(v, "type", kXsiNs).value_or("");
      for (const xmlNode* id : Children(v)) {
        if (LocalName(id) == "NameID") value.NameID = ReadNameID(id);
      }
      value.Value = xmldec::Text(v);
      a.Values.push_back(std::move(value));
    }
    s.Attributes.push_back(std::move(a));
  }
  return s;
}

Result<Assertion> ReadAssertion(const xmlNode* n) {
  if (auto s = Expect(n, "Assertion", kAssertionNs); !s) return Fail(s.error());
  Assertion a;
  a.ID = AttrOr(n, "ID");
  auto at = RelaxedAttr(n, "IssueInstant");
  if (!at) return Fail(at.error());
  a.IssueInstant = *at;
  // Copied without a comparison. A reader that accepts only one version has to test it afterwards.
  a.Version = AttrOr(n, "Version");
  for (const xmlNode* c : Children(n)) {
    const std::string_view name = LocalName(c);
    // Issuer and Subject are matched together with their namespace. One from another namespace
    // falls through this chain and is ignored, which leaves the field as it was.
    if (InNs(c, "Issuer", kAssertionNs)) {
      a.Issuer = ReadIssuer(c);
    } else if (name == "Signature") {
      // Stored for later use. Reading an assertion says nothing about whether its signature holds.
      a.Signature = ElementFromXmlNode(c);
    } else if (InNs(c, "Subject", kAssertionNs)) {
      auto s = ReadSubject(c);
      if (!s) return Fail(s.error());
      a.Subject = std::move(*s);
    } else if (name == "Conditions") {
      auto k = ReadConditions(c);
      if (!k) return Fail(k.error());
      a.Conditions = std::move(*k);
    } else if (name == "AuthnStatement") {
      auto s = ReadAuthnStatement(c);
      if (!s) return Fail(s.error());
      a.AuthnStatements.push_back(std::move(*s));
    } else if (name == "AttributeStatement") {
      a.AttributeStatements.push_back(ReadAttributeStatement(c));
    }
  }
  return a;
}

Result<Response> ReadResponse(const xmlNode* n) {
  if (auto s = Expect(n, "Response", kProtocolNs); !s) return Fail(s.error());
  Response r;
  r.ID = AttrOr(n, "ID");
  r.InResponseTo = AttrOr(n, "InResponseTo");
  r.Version = AttrOr(n, "Version");
  auto at = RelaxedAttr(n, "IssueInstant");
  if (!at) return Fail(at.error());
  r.IssueInstant = *at;
  r.Destination = AttrOr(n, "Destination");
  r.Consent = AttrOr(n, "Consent");
  for (const xmlNode* c : Children(n)) {
    const std::string_view name = LocalName(c);
    if (InNs(c, "Issuer", kAssertionNs)) {
      r.Issuer = ReadIssuer(c);
    } else if (name == "Signature") {
      r.Signature = ElementFromXmlNode(c);
    } else if (name == "Status") {
      // Chosen by local name alone, but ReadStatus checks the namespace itself, so a Status from
      // elsewhere is an error and not a skipped child.
      auto s = ReadStatus(c);
      if (!s) return Fail(s.error());
      r.Status = std::move(*s);
    } else if (InNs(c, "EncryptedAssertion", kAssertionNs)) {
      // Kept in its encrypted form as a generic element; decryption is not part of reading. A
      // response with neither an encrypted nor a plain assertion is still returned without an
      // error.
      r.EncryptedAssertion = ElementFromXmlNode(c);
    } else if (InNs(c, "Assertion", kAssertionNs)) {
      auto a = ReadAssertion(c);
      if (!a) return Fail(a.error());
      r.Assertion = std::move(*a);
    }
  }
  return r;
}

// Shared entry for text input. T appears only in the return type, so each caller names it, while
// the reader's type is deduced. The reader can rely on a root with the expected local name.
template <typename T, typename F>
Result<T> Decode(std::string_view text, std::string_view name, std::string_view ns, F read,
                 size_t max_bytes = kMaxXmlBytes) {
  // The document owns the nodes that the reader walks, so it has to live until the reader returns.
  auto doc = ReadXml(text, max_bytes);
  if (!doc) return Fail(doc.error());
  const xmlNode* root = RootElement(*doc);
  // An empty namespace asks for the local name only, so Conditions is accepted from any namespace
  // or none. With a namespace given, both have to match.
  if (!ns.empty()) {
    if (auto s = Expect(root, name, ns); !s) return Fail(s.error());
  } else if (LocalName(root) != name) {
    return Failf("expected element type <{}> but have <{}>", name, LocalName(root));
  }
  return read(root);
}

// ---- building ----

std::string InstantText(const Instant& t) { return t.IsUnset() ? "" : BuilderInstantText(t); }

template <typename T>
Element NamePartsElement(std::string tag, const T& v, bool value_always) {
  Element e(std::move(tag));
  e.SetWhenSet("NameQualifier", v.NameQualifier);
  e.SetWhenSet("SPNameQualifier", v.SPNameQualifier);
  e.SetWhenSet("Format", v.Format);
  e.SetWhenSet("SPProvidedID", v.SPProvidedID);
  // An Issuer always gets its text, even an empty one, while a NameID without a value gets no text
  // at all.
  if (value_always || !v.Value.empty()) e.AddText(v.Value);
  return e;
}

Element TextElement(std::string tag, std::string text) {
  Element e(std::move(tag));
  e.AddText(std::move(text));
  return e;
}

}  // namespace

Element Issuer::ToElement() const { return NamePartsElement("saml:Issuer", *this, true); }
Element NameID::ToElement() const { return NamePartsElement("saml:NameID", *this, false); }

Element StatusCode::ToElement() const {
  Element e("samlp:StatusCode");
  e.Set("Value", Value);
  // Writes the first nested code only, in line with the reader, which never stores more than one.
  // Deeper levels follow through the recursion.
  if (!Nested.empty()) e.AddChild(Nested.front().ToElement());
  return e;
}

Element StatusMessage::ToElement() const { return TextElement("samlp:StatusMessage", Value); }

Element StatusDetail::ToElement() const {
  Element e("samlp:StatusDetail");
  for (const auto& c : Children) e.AddChild(c);
  return e;
}

Element Status::ToElement() const {
  Element e("samlp:Status");
  // In these records a member often has the same name as its type, so StatusCode here is the
  // member. It is written without a condition; the message and the detail are optional.
  e.AddChild(StatusCode.ToElement());
  if (StatusMessage) e.AddChild(StatusMessage->ToElement());
  if (StatusDetail) e.AddChild(StatusDetail->ToElement());
  return e;
}

Element SubjectConfirmationData::ToElement() const {
  Element e("saml:SubjectConfirmationData");
  // InstantText turns an unset instant into an empty text, which is how an unset bound is left out
  // instead of being written as a meaningless date.
  e.SetWhenSet("NotBefore", InstantText(NotBefore));
  e.SetWhenSet("NotOnOrAfter", InstantText(NotOnOrAfter));
  e.SetWhenSet("Recipient", Recipient);
  e.SetWhenSet("InResponseTo", InResponseTo);
  e.SetWhenSet("Address", Address);
  return e;
}

Element SubjectConfirmation::ToElement() const {
  Element e("saml:SubjectConfirmation");
  e.Set("Method", Method);
  if (NameID) e.AddChild(NameID->ToElement());
  if (SubjectConfirmationData) e.AddChild(SubjectConfirmationData->ToElement());
  return e;
}

Element Subject::ToElement() const {
  Element e("saml:Subject");
  if (NameID) e.AddChild(NameID->ToElement());
  for (const auto& c : SubjectConfirmations) e.AddChild(c.ToElement());
  return e;
}

Element Audience::ToElement() const { return TextElement("saml:Audience", Value); }

Element AudienceRestriction::ToElement() const {
  Element e("saml:AudienceRestriction");
  // Exactly one Audience is written for each restriction, even when its value is empty.
  e.AddChild(Audience.ToElement());
  return e;
}

Element OneTimeUse::ToElement() const { return Element("saml:OneTimeUse"); }

Element ProxyRestriction::ToElement() const {
  Element e("saml:ProxyRestriction");
  if (Count) e.Set("Count", std::to_string(*Count));
  for (const auto& a : Audiences) e.AddChild(a.ToElement());
  return e;
}

Element Conditions::ToElement() const {
  Element e("saml:Conditions");
  e.SetWhenSet("NotBefore", InstantText(NotBefore));
  e.SetWhenSet("NotOnOrAfter", InstantText(NotOnOrAfter));
  for (const auto& r : AudienceRestrictions) e.AddChild(r.ToElement());
  if (OneTimeUse) e.AddChild(OneTimeUse->ToElement());
  if (ProxyRestriction) e.AddChild(ProxyRestriction->ToElement());
  return e;
}

Element SubjectLocality::ToElement() const {
  Element e("saml:SubjectLocality");
  e.SetWhenSet("Address", Address);
  e.SetWhenSet("DNSName", DNSName);
  return e;
}

Element AuthnContextClassRef::ToElement() const {
  return TextElement("saml:AuthnContextClassRef", Value);
}

Element AuthnContext::ToElement() const {
  Element e("saml:AuthnContext");
  if (AuthnContextClassRef) e.AddChild(AuthnContextClassRef->ToElement());
  return e;
}

Element AuthnStatement::ToElement() const {
  Element e("saml:AuthnStatement");
  // A required time, so it is formatted directly and does not pass through InstantText, which
  // could yield an empty text.
  e.Set("AuthnInstant", BuilderInstantText(AuthnInstant));
  e.SetWhenSet("SessionIndex", SessionIndex);
  // Two tests apply: the optional has to hold an instant, and that instant has to be set.
  if (SessionNotOnOrAfter) e.SetWhenSet("SessionNotOnOrAfter", InstantText(*SessionNotOnOrAfter));
  if (SubjectLocality) e.AddChild(SubjectLocality->ToElement());
  // Written even when it has no class reference, because SAML requires the element in a statement.
  e.AddChild(AuthnContext.ToElement());
  return e;
}

Element AttributeValue::ToElement() const {
  Element e("saml:AttributeValue");
  // Response declares xs but not xsi, and Assertion declares neither, so each value brings both.
  // The xsi prefix is needed by the type attribute set below.
  e.Set("xmlns:xsi", std::string(kXsiNs));
  e.Set("xmlns:xs", std::string(kXsNs));
  e.Set("xsi:type", Type);
  // A value may hold a NameID and text together; the NameID comes first.
  if (NameID) e.AddChild(NameID->ToElement());
  e.AddText(Value);
  return e;
}

Element Attribute::ToElement() const {
  Element e("saml:Attribute");
  e.SetWhenSet("FriendlyName", FriendlyName);
  e.SetWhenSet("Name", Name);
  e.SetWhenSet("NameFormat", NameFormat);
  for (const auto& v : Values) e.AddChild(v.ToElement());
  return e;
}

Element AttributeStatement::ToElement() const {
  Element e("saml:AttributeStatement");
  for (const auto& a : Attributes) e.AddChild(a.ToElement());
  return e;
}

Element Assertion::ToElement() const {
  Element e("saml:Assertion");
  // Declared here although Response declares it too, so that an assertion can also stand alone as
  // a root element.
  e.Set("xmlns:saml", std::string(kAssertionNs));
  // The version is fixed and the record's own Version field is not used, unlike in Response. An
  // assertion read with another version is written as 2.0.
  e.Set("Version", "2.0");
  e.Set("ID", ID);
  e.Set("IssueInstant", BuilderInstantText(IssueInstant));
  e.AddChild(Issuer.ToElement());
  // The signature has to follow the issuer directly, as the SAML schema orders these children.
  if (Signature) e.AddChild(*Signature);
  if (Subject) e.AddChild(Subject->ToElement());
  if (Conditions) e.AddChild(Conditions->ToElement());
  for (const auto& s : AuthnStatements) e.AddChild(s.ToElement());
  for (const auto& s : AttributeStatements) e.AddChild(s.ToElement());
  // Built this way the element always reads back; should it not, the
  // element is handed out as built.
  auto canonical = ExclusiveCanonical(e);
  if (!canonical) return e;
  // Reading the canonical text back gives a tree that already has the canonical layout. The
  // attributes set above as Version, ID, IssueInstant, for example, are ordered ID, IssueInstant,
  // Version in that text.
  auto parsed = ParseElement(*canonical);
  return parsed ? std::move(*parsed) : e;
}

Element Response::ToElement() const {
  Element e("samlp:Response");
  e.Set("xmlns:saml", std::string(kAssertionNs));
  // Both prefixes are declared on the root because the children, such as samlp:Status and
  // saml:Issuer, use them without declaring them.
  e.Set("xmlns:samlp", std::string(kProtocolNs));
  e.Set("xmlns:xs", std::string(kXsNs));
  e.Set("ID", ID);
  e.SetWhenSet("InResponseTo", InResponseTo);
  e.Set("Version", Version);
  e.Set("IssueInstant", BuilderInstantText(IssueInstant));
  e.Set("Destination", Destination);
  e.SetWhenSet("Consent", Consent);
  // Optional in a response, whereas an assertion always writes its issuer.
  if (Issuer) e.AddChild(Issuer->ToElement());
  if (Signature) e.AddChild(*Signature);
  e.AddChild(Status.ToElement());
  if (EncryptedAssertion) e.AddChild(*EncryptedAssertion);
  // The assertion arrives already passed through its canonical form. The response around it is
  // returned as built, without that step.
  if (Assertion) e.AddChild(Assertion->ToElement());
  return e;
}

// The tag has neither a prefix nor a namespace of its own, so the element takes the default
// namespace of wherever it is inserted.
Element NameIDFormatElement(std::string_view format) {
  return TextElement("NameIDFormat", std::string(format));
}

Result<Response> Response::UnmarshalXML(std::string_view text) {
  // A response is read under its own size limit, the one for posted XML. The other entry points
  // use the default limit of Decode.
  return Decode<Response>(text, "Response", kProtocolNs, ReadResponse, kMaxPostedXmlBytes);
}

Result<Assertion> Assertion::UnmarshalXML(std::string_view text) {
  return Decode<Assertion>(text, "Assertion", kAssertionNs, ReadAssertion);
}

Result<Conditions> UnmarshalConditions(std::string_view text) {
  // The empty namespace selects the comparison by local name, which the two functions below use as
  // well.
  return Decode<Conditions>(text, "Conditions", {}, ReadConditions);
}

Result<SubjectConfirmationData> UnmarshalSubjectConfirmationData(std::string_view text) {
  return Decode<SubjectConfirmationData>(text, "SubjectConfirmationData", {}, ReadConfirmationData);
}

Result<AuthnStatement> UnmarshalAuthnStatement(std::string_view text) {
  return Decode<AuthnStatement>(text, "AuthnStatement", {}, ReadAuthnStatement);
}

}  // namespace tavix::saml
